#include <QFile>
#include <QMainWindow>

#include <vector>

#include "core/detached.h"
#include "host/host_application.h"
#include "host/host_channel.h"
#include "host/qt_desktop_services.h"
#include "host/qt_window_control.h"
#include "shell/app_entry.h"
#include "volumes/metadata_workers.h"

using namespace corvanta;

namespace {

// For tests that start the real program: where it writes how it was launched.
void writeStartupReport(bool launchedAtLogin, const QStringList &arguments)
{
    const QString path = QString::fromLocal8Bit(qgetenv("CORVANTA_STARTUP_REPORT"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QStringLiteral("launchedAtLogin=%1\narguments=%2\n")
                       .arg(launchedAtLogin ? 1 : 0)
                       .arg(arguments.join(QLatin1Char('\x1f')))
                       .toUtf8());
}

} // namespace

int main(int argc, char **argv)
{
    // The marker is ours alone: Qt and App never see it.
    std::vector<char *> kept;
    bool launchedAtLogin = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && qstrcmp(argv[i], host::kLoginLaunchMarker) == 0)
            launchedAtLogin = true;
        else
            kept.push_back(argv[i]);
    }
    int keptCount = int(kept.size());
    kept.push_back(nullptr);

    // The map's web engine shares its GL contexts; Qt needs this before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    host::HostApplication app(keptCount, kept.data());
    app.setApplicationName(QStringLiteral("Corvanta"));
    app.setQuitOnLastWindowClosed(false);

    QMainWindow window;
    auto *windowControl = new host::QtWindowControl(&window);
    host::HostChannel channel(launchedAtLogin, QCoreApplication::applicationFilePath());
    host::QtTrayPresence tray;
    host::DBusNotifier notifier;
    host::QtFolderChooser folderChooser(&window);

    HostServices services;
    services.window = &window;
    services.windowControl = windowControl;
    services.channel = &channel;
    services.tray = &tray;
    services.notifier = &notifier;
    services.folderChooser = &folderChooser;

    const QStringList arguments = app.arguments();
    writeStartupReport(launchedAtLogin, arguments);
    runDetached(appMain(services, arguments));
    const int code = app.exec();
    // A metadata read still waiting ends now, so no thread holds the exit.
    MetadataWorkers::shared().shutDown();
    return code;
}
