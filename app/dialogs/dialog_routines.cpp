#include "dialogs/dialog_routines.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFuture>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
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

// True when `window` stands above `base` through its parents.
bool standsOver(const QWidget *window, const QWidget *base)
{
    for (const QWidget *w = window; w; w = w->parentWidget()) {
        if (w == base)
            return true;
    }
    return false;
}

} // namespace

QWidget *dialogParentFor(QObject *uiContext)
{
    QWidget *context = qobject_cast<QWidget *>(uiContext);
    if (!context)
        return nullptr;
    QWidget *base = context->window();
    // The top of the open modal dialogs wins: a dialog opened from a dialog opened from
    // Settings belongs to the last one.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal != base && modal->isVisible() && standsOver(modal, base))
        return modal;
    return context;
}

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

QCoro::Task<std::optional<int>> showMessageBox(QMessageBox *box, QList<QAbstractButton *> buttons)
{
    QCoro::Task<std::optional<QVariant>> showing
        = showDialogAnswer(box, [buttons](QDialog &dialog) -> std::optional<QVariant> {
              const qsizetype at = buttons.indexOf(static_cast<QMessageBox &>(dialog).clickedButton());
              if (at < 0)
                  return std::nullopt;
              return QVariant(int(at));
          });
    const std::optional<QVariant> answer = co_await std::move(showing);
    if (!answer)
        co_return std::nullopt;
    co_return answer->toInt();
}

QCoro::Task<std::optional<QVariant>> popUpMenu(QMenu *menu, QPoint globalPos)
{
    if (!menu)
        co_return std::nullopt;
    auto waiting = std::make_shared<Waiting>();
    waiting->done.start();
    QFuture<void> future = waiting->done.future();
    QObject::connect(menu, &QMenu::triggered, menu, [waiting](QAction *action) {
        if (!waiting->finished)
            waiting->answer = action->data();
    });
    // A chosen entry triggers only after the menu has begun to hide, in the same call:
    // the answer is complete once that call has returned. The application outlives the
    // menu, so the wake-up cannot die with it.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [waiting, menu] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiting] { waiting->finish(); }, Qt::QueuedConnection);
        menu->deleteLater();
    });
    QObject::connect(menu, &QObject::destroyed, [waiting] { waiting->finish(); });
    menu->popup(globalPos);
    co_await future;
    std::optional<QVariant> answer = waiting->answer;
    co_return answer;
}

} // namespace corvanta
