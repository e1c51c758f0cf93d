#pragma once

#include <QStringList>

#include <functional>

#include <qcoro/qcorotask.h>

#include "core/build_info.h"

namespace corvanta {

class AppChannel;
class WindowControl;

inline constexpr int kWindowWidth = 1400;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;
inline constexpr int kMinimizedStartDelayMs = 3000;

// "--minimized" exactly, anywhere among the arguments.
bool hasMinimizedFlag(const QStringList &arguments);

// Normalises the window, sizes and titles it, then starts onReady without awaiting it.
QCoro::Task<> windowOptions(WindowControl &window, std::function<QCoro::Task<>()> onReady);

bool askLaunchedAtLogin(AppChannel *channel);

// Hidden on a login launch, shown and active otherwise. Without a menu-bar icon
// a hidden window could not be reached, so it always shows.
QCoro::Task<> showOrHideAtLaunch(WindowControl &window, AppChannel *channel, bool trayAvailable = true);

void showMainWindow(WindowControl &window);

} // namespace corvanta
