#include "shell/app_entry.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <functional>
#include <memory>

#include "core/folder_choice.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "platform/desktop_services.h"
#include "platform/window_control.h"
#include "shell/app_root.h"
#include "shell/app_theme.h"
#include "shell/dialog_stacking.h"
#include "shell/home_controller.h"
#include "shell/home_screen.h"
#include "shell/shell_dialogs.h"
#include "shell/shell_texts.h"
#include "shell/single_copy.h"
#include "shell/window_setup.h"

namespace corvanta {
namespace {

// Held for the whole process; released when the process ends.
std::unique_ptr<SingleCopyLock> &singleCopyLock()
{
    static std::unique_ptr<SingleCopyLock> lock;
    return lock;
}

// Another copy runs: say so in the shared log (no rotation, no header), bring
// this copy's window forward with the dialog, and end on its OK. Nothing else
// starts: no catalogue, no home screen, no timers.
QCoro::Task<> runAsSecondCopy(const HostServices &services, const QString &reason)
{
    LogService::attachWithoutRotation();
    log(QStringLiteral("[STARTUP] porta server già in uso, un'altra copia è già attiva: ") + reason);
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        applyDarkTheme(*app);
    WindowControl *window = services.windowControl;
    if (!window)
        co_return;
    co_await window->initialise();
    co_await windowOptions(*window, nullptr);
    showMainWindow(*window);
    window->focus();
    showAlreadyRunningDialog(services.window, [window] { window->destroy(); });
}

// The support folder cannot be written, so neither the single-copy lock nor the
// catalogue can work: say so (in the log, or on stderr when even that cannot be
// written), show one dialog naming the folder and end. A second copy started
// meanwhile comes here too and gets no further.
QCoro::Task<> runWithUnwritableSupportFolder(const HostServices &services, const QString &reason)
{
    LogService::attachWithoutRotation();
    const QString folder = appSupportDirSync();
    const QString line
        = QStringLiteral("[STARTUP] cartella dei dati non scrivibile, avvio interrotto: %1 (%2)").arg(folder, reason);
    if (LogService::writesToFile())
        log(line);
    else
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        applyDarkTheme(*app);
    WindowControl *window = services.windowControl;
    if (!window) {
        QCoreApplication::exit(1);
        co_return;
    }
    co_await window->initialise();
    co_await windowOptions(*window, nullptr);
    showMainWindow(*window);
    window->focus();
    showStartupFailureDialog(
        services.window, shellTexts().supportFolderErrorText + folder, [window] { window->destroy(); });
}

} // namespace

QCoro::Task<> appMain(HostServices services, QStringList arguments)
{
    setHostServices(services);
    setFolderChooser(services.folderChooser);
    const bool minimized = hasMinimizedFlag(arguments);

    // Before the log starts, so a second copy never rotates the running copy's log.
    auto &lock = singleCopyLock();
    lock = std::make_unique<SingleCopyLock>(singleCopyLockPath());
    const SingleCopyLock::Outcome outcome = lock->tryAcquire();
    if (outcome == SingleCopyLock::Outcome::HeldByAnotherCopy) {
        co_await runAsSecondCopy(services, lock->reason());
        co_return;
    }
    if (outcome == SingleCopyLock::Outcome::Unavailable) {
        co_await runWithUnwritableSupportFolder(services, lock->reason());
        co_return;
    }

    co_await LogService::init();
    keepDialogsInFront(services.window);

    if (minimized)
        co_await sleepFor(kMinimizedStartDelayMs);

    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        applyDarkTheme(*app);

    WindowControl &window = *services.windowControl;
    co_await window.initialise();
    AppChannel *channel = services.channel;
    const bool trayAvailable = services.tray && services.tray->isAvailable();
    // The task is made in its own statement: g++ 12 destroys temporaries of a
    // co_await expression (such as this lambda) twice.
    std::function<QCoro::Task<>()> onReady
        = [&window, channel, trayAvailable]() { return showOrHideAtLaunch(window, channel, trayAvailable); };
    QCoro::Task<> setUp = windowOptions(window, std::move(onReady));
    co_await std::move(setUp);

    // The controller lives as long as the host's window, past the end of the event
    // loop; it is disposed as the loop ends.
    QObject *owner = services.window ? static_cast<QObject *>(services.window) : QCoreApplication::instance();
    auto *controller = new HomeController(services, std::make_shared<WidgetShellPrompts>(services.window), {}, owner);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, controller,
        [controller] { controller->dispose(); });
    if (services.window) {
        auto *root = qobject_cast<AppRoot *>(services.window->centralWidget());
        if (!root) {
            root = new AppRoot;
            services.window->setCentralWidget(root);
        }
        root->setHome(new HomeScreen(controller));
    }
    controller->start();
}

} // namespace corvanta
