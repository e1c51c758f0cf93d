#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

inline constexpr int kScanCountdownSeconds = 10;

// The question before a manual scan: true "all files", false "find new files" (also
// when its countdown runs out), none when it is closed without a choice.
using ScanCountdownPresenter = std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext)>;
// Set by the screens when the library loads; tests put a recording one in its place.
void setScanCountdownPresenter(ScanCountdownPresenter presenter);
// Opens it over uiContext and waits; without a presenter it answers none.
QCoro::Task<std::optional<bool>> buildScanCountdownDialog(QObject *uiContext);

} // namespace corvanta
