#include "dialogs/dialog_routines.h"

#include <QEvent>
#include <QFuture>
#include <QKeyEvent>
#include <QPointer>
#include <QPromise>

#include <memory>

#include <qcoro/qcorofuture.h>

namespace corvanta {
namespace {

constexpr char kAnswerProperty[] = "corvantaDialogAnswer";
constexpr char kGuardName[] = "corvantaNoDismissal";

// Swallows the two stand-ins for a click outside the dialog.
class NoDismissal final : public QObject {
public:
    explicit NoDismissal(QDialog &dialog)
        : QObject(&dialog)
    {
        setObjectName(QLatin1String(kGuardName));
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
            return true;
        if (event->type() == QEvent::Close) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

NoDismissal *guardOf(const QDialog &dialog)
{
    return dialog.findChild<NoDismissal *>(QLatin1String(kGuardName), Qt::FindDirectChildrenOnly);
}

struct Waiting {
    QPromise<void> done;
    std::optional<QVariant> answer;
    bool finished = false;

    void finish()
    {
        if (finished)
            return;
        finished = true;
        done.finish();
    }
};

} // namespace

void closeDialog(QDialog &dialog)
{
    dialog.setProperty(kAnswerProperty, QVariant());
    // done() rather than reject(): a dialog that may not be dismissed still closes here.
    dialog.done(QDialog::Rejected);
}

void closeDialogTrue(QDialog &dialog)
{
    closeDialogWith(dialog, true);
}

void closeDialogFalse(QDialog &dialog)
{
    closeDialogWith(dialog, false);
}

void closeDialogWith(QDialog &dialog, const QVariant &answer)
{
    dialog.setProperty(kAnswerProperty, answer);
    dialog.done(QDialog::Accepted);
}

std::optional<QVariant> dialogAnswer(const QDialog &dialog)
{
    const QVariant answer = dialog.property(kAnswerProperty);
    if (!answer.isValid())
        return std::nullopt;
    return answer;
}

void setDismissible(QDialog &dialog, bool dismissible)
{
    NoDismissal *guard = guardOf(dialog);
    if (dismissible) {
        delete guard;
        return;
    }
    if (!guard)
        dialog.installEventFilter(new NoDismissal(dialog));
}

bool isDismissible(const QDialog &dialog)
{
    return guardOf(dialog) == nullptr;
}

QCoro::Task<std::optional<QVariant>> showDialogAnswer(QDialog *dialog, DialogAnswerReader read)
{
    if (!dialog)
        co_return std::nullopt;
    auto waiting = std::make_shared<Waiting>();
    waiting->done.start();
    QFuture<void> future = waiting->done.future();
    QPointer<QDialog> guard(dialog);
    // The answer is read while the dialog still exists; it is deleted only afterwards,
    // since deleting it on close would take the wake-up with it.
    QObject::connect(dialog, &QDialog::finished, dialog, [waiting, dialog, read = std::move(read)] {
        if (waiting->finished)
            return;
        waiting->answer = read ? read(*dialog) : dialogAnswer(*dialog);
        waiting->finish();
        dialog->deleteLater();
    });
    QObject::connect(dialog, &QObject::destroyed, [waiting] { waiting->finish(); });
    dialog->open();
    co_await future;
    std::optional<QVariant> answer = waiting->answer;
    co_return answer;
}

} // namespace corvanta
