#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class AppLocalizations;

// The user's answer to a delete: the computer's copies and the catalogue rows
// ("pc"), or that plus a pending deletion for the phone and backup disks ("all").
enum class DeleteScope {
    pc,
    all
};

// The modal delete dialog over the window of `uiContext`: Cancel, "PC only" and
// "Everywhere". Cancel, Escape, the close button or a click outside give none.
QCoro::Task<std::optional<DeleteScope>> deleteFileDialog(QObject *uiContext, QString title, QString message);

// The message for `count` selected files (its Italian pieces stand in every language).
QString deleteSelectionMessage(const AppLocalizations &texts, qsizetype count);

// Shows the dialog; set by the screens' side when the library loads, replaced in tests.
// Answers the presenter it replaced.
using DeleteDialogPresenter
    = std::function<QCoro::Task<std::optional<DeleteScope>>(QObject *uiContext, QString title, QString message)>;
DeleteDialogPresenter setDeleteDialogPresenter(DeleteDialogPresenter presenter);

} // namespace corvanta
