#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// A question with two buttons (the offer, the install steps): true for the filled
// button, false for the text button, none when dismissed. Texts are shown as plain text.
struct UpdateQuestion {
    QString title;
    QString text;
    QString laterLabel;
    QString acceptLabel;
};
using UpdateQuestionPresenter
    = std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext, UpdateQuestion question)>;
UpdateQuestionPresenter setUpdateQuestionPresenter(UpdateQuestionPresenter presenter);
const UpdateQuestionPresenter &updateQuestionPresenter();

// The download's progress dialog, open until close() or until it is destroyed. The bar
// runs without a value until the first setPerMille.
class UpdateProgressView {
public:
    virtual ~UpdateProgressView() = default;
    virtual void setPerMille(int value) = 0;
    virtual void close() = 0;
};
using UpdateProgressPresenter = std::function<std::unique_ptr<UpdateProgressView>(
    QObject *uiContext, QString title, QString cancelLabel, std::function<void()> onCancel)>;
UpdateProgressPresenter setUpdateProgressPresenter(UpdateProgressPresenter presenter);
const UpdateProgressPresenter &updateProgressPresenter();

} // namespace corvanta
