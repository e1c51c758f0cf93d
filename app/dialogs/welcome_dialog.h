#pragma once

#include <QObject>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The notice before the first pairing over the main window: what the program does,
// which folders it indexes and what to do before pairing. Closing (false) or going on
// (true); Escape and the close button do nothing.
QCoro::Task<std::optional<bool>> showPairingWelcomeDialog(QObject *uiContext);

} // namespace corvanta
