#pragma once

#include <QDialog>
#include <QVariant>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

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

using DialogAnswerReader = std::function<std::optional<QVariant>(QDialog &)>;

// Opens the dialog (window-modal over its parent), waits until it closes and hands
// back its answer, read by `read` (dialogAnswer when empty) before the dialog is
// deleted. A dialog destroyed while open answers none.
QCoro::Task<std::optional<QVariant>> showDialogAnswer(QDialog *dialog, DialogAnswerReader read = {});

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
