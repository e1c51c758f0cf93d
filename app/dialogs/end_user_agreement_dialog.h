#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The end-user agreement over the main window: a 560 x 420 scrolling text, a red
// decline button that runs onDecline and leaves the dialog open, and the accept button
// (true). Escape and the close button do nothing. The dialog hides and shows again with
// the window it belongs to.
QCoro::Task<std::optional<bool>> showEndUserAgreementDialog(QObject *uiContext, std::function<void()> onDecline);

} // namespace corvanta
