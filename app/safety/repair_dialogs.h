#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// A modal question or message of the repairs (make-safe, orphans, rescue). Names in the
// text come from disks and the catalogue: the screens show it as plain text.
struct RepairDialog {
    QString title;
    QString text;
    QString noButton; // answers false
    std::optional<QString> yesButton; // answers true, the emphasised button
};

// The answer; none when the dialog was closed without one (Escape, the close button).
using RepairDialogPresenter = std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext, RepairDialog dialog)>;

// Set by the screens' side when the library loads, replaced in tests; answers the one it
// replaced. Without one every dialog answers none.
RepairDialogPresenter setRepairDialogPresenter(RepairDialogPresenter presenter);
QCoro::Task<std::optional<bool>> presentRepairDialog(QObject *uiContext, RepairDialog dialog);

} // namespace corvanta
