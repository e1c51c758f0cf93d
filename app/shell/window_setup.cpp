/*
 * Prepares the main window at start-up and decides whether a launch shows it or leaves it hidden,
 * driving the window through WindowControl and asking the app channel about the login launch.
 */
#include "shell/window_setup.h"

#include "core/detached.h"
#include "platform/app_channel.h"
#include "platform/window_control.h"

namespace corvanta {

bool hasMinimizedFlag(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--minimized"), Qt::CaseSensitive);
}

QCoro::Task<> windowOptions(WindowControl &window, std::function<QCoro::Task<>()> onReady)
{
    co_await window.waitUntilReadyToShow();
    // Special states are left before setSize(), so that the size is applied to a normal window.
    if (window.isFullScreen())
        window.setFullScreen(false);
    if (window.isMaximized())
        window.unmaximize();
    if (window.isMinimized())
        window.restore();
    window.setSize(kWindowWidth, kWindowHeight);
    window.setMinimumSize(kWindowMinWidth, kWindowMinHeight);
    window.setSkipTaskbar(false);
    window.setTitle(QString::fromLatin1(kWindowTitle));
    // An empty onReady is allowed and simply starts nothing.
    if (onReady)
        runDetached(onReady());
}

bool askLaunchedAtLogin(AppChannel *channel)
{
    return callChannelBool(channel, QStringLiteral("launchedAtLogin"));
}

void showMainWindow(WindowControl &window)
{
    if (window.isMinimized())
        window.restore();
    window.show();
}

QCoro::Task<> showOrHideAtLaunch(WindowControl &window, AppChannel *channel, bool trayAvailable)
{
    // The channel is asked first, even when there is no tray icon; hiding needs both answers to be
    // true.
    if (askLaunchedAtLogin(channel) && trayAvailable)
        window.hide();
    else
        showMainWindow(window);
    co_return;
}

} // namespace corvanta
