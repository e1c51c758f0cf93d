#pragma once

#include <QDialog>
#include <QList>
#include <QPoint>
#include <QVariant>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QMenu;
class QMessageBox;

namespace corvanta {

// The closing actions of a dialog's buttons. The opener awaits an optional answer:
// closeDialog gives none, exactly as a dismissal does, so a caller waiting for a
// yes or no cannot tell the closing button from Escape or the window's close button.
void closeDialog(QDialog &dialog);
void closeDialogTrue(QDialog &dialog);
void closeDialogFalse(QDialog &dialog);
// Closes with any answer (a chosen file, a text).
void closeDialogWith(QDialog &dialog, const QVariant &answer);
// What the closing action left; none after closeDialog or a dismissal.
std::optional<QVariant> dialogAnswer(const QDialog &dialog);

// Qt has no click outside a dialog: Escape and the window's close button stand for it.
// A dialog that may not be dismissed ignores both. Dialogs are dismissible by default.
void setDismissible(QDialog &dialog, bool dismissible);
bool isDismissible(const QDialog &dialog);

// The parent of a dialog the user opens from whatever is in front over `uiContext`: the
// modal dialog open over that window when there is one (the log viewer opened from
// Settings stands over Settings and takes input there), else `uiContext` itself. Dialogs
// that background work opens keep `uiContext`: they must outlive a dialog the user closes.
QWidget *dialogParentFor(QObject *uiContext);

using DialogAnswerReader = std::function<std::optional<QVariant>(QDialog &)>;

// Opens the dialog (window-modal over its parent), waits until it closes and hands
// back its answer, read by `read` (dialogAnswer when empty) before the dialog is
// deleted. A dialog destroyed while open answers none.
QCoro::Task<std::optional<QVariant>> showDialogAnswer(QDialog *dialog, DialogAnswerReader read = {});

// Opens the message box and answers which of `buttons` closed it, by its place in the
// list; none when it closed without one of them or went away while open.
QCoro::Task<std::optional<int>> showMessageBox(QMessageBox *box, QList<QAbstractButton *> buttons);

// Pops the menu up at a point of the screen and answers the data of the chosen entry;
// none when it closed without a choice or went away while open. The answer comes
// through a direct connection, never a wake-up queued to the menu, and the menu is
// deleted once it has answered.
QCoro::Task<std::optional<QVariant>> popUpMenu(QMenu *menu, QPoint globalPos);

template<typename T>
QCoro::Task<std::optional<T>> showDialog(QDialog *dialog)
{
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    const std::optional<QVariant> answer = co_await std::move(showing);
    if (!answer || !answer->canConvert<T>())
        co_return std::nullopt;
    std::optional<T> typed = answer->value<T>();
    co_return typed;
}

} // namespace corvanta
