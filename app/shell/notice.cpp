#include "shell/notice.h"

#include "shell/home_controller.h"

namespace corvanta {
namespace {

NoticePresenter &presenter()
{
    static NoticePresenter instance;
    return instance;
}

} // namespace

void setNoticePresenter(NoticePresenter replacement)
{
    presenter() = std::move(replacement);
}

const NoticePresenter &noticePresenter()
{
    return presenter();
}

void HomeController::showNotice(QString text, qint64 durationMs, std::optional<NoticeAction> action)
{
    if (!m_mounted)
        return;
    if (presenter())
        presenter()(uiContext(), NoticeContent{std::move(text), std::move(action)});
    // One at a time: a new notice restarts the time of the one shown.
    m_noticeTimer.startSingleShot(durationMs, [this] {
        if (presenter())
            presenter()(uiContext(), std::nullopt);
    });
}

} // namespace corvanta
