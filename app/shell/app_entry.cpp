#include "shell/app_entry.h"

#include <QApplication>
#include <QMainWindow>

#include "platform/clock.h"
#include "platform/window_control.h"
#include "shell/app_root.h"
#include "shell/app_theme.h"
#include "shell/log_service.h"
#include "shell/window_setup.h"

namespace corvanta {

QCoro::Task<> appMain(HostServices services, QStringList arguments)
{
    setHostServices(services);
    const bool minimized = hasMinimizedFlag(arguments);

    co_await LogService::init();

    if (minimized)
        co_await sleepFor(kMinimizedStartDelayMs);

    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        applyDarkTheme(*app);

    WindowControl &window = *services.windowControl;
    co_await window.initialise();
    AppChannel *channel = services.channel;
    co_await windowOptions(window, [&window, channel]() { return showOrHideAtLaunch(window, channel); });

    if (services.window && !services.window->centralWidget())
        services.window->setCentralWidget(new AppRoot);
}

} // namespace corvanta
