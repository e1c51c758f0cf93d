#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace corvanta {

// The one button a notice may carry.
struct NoticeAction {
    QString label;
    std::function<void()> callback;
};

// A short plain-text notice over the window; the screens' side shows it. Set when the
// library loads, replaced in tests. A notice of none hides the one shown.
struct NoticeContent {
    QString text;
    std::optional<NoticeAction> action;
};
using NoticePresenter = std::function<void(QObject *uiContext, const std::optional<NoticeContent> &notice)>;
void setNoticePresenter(NoticePresenter presenter);
const NoticePresenter &noticePresenter();

} // namespace corvanta
