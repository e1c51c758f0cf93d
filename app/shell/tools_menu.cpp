#include "shell/tools_menu.h"

#include <QPointer>

#include "platform/clock.h"
#include "shell/detached.h"
#include "shell/dialog_steps.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/log_service.h"
#include "texts/app_localizations.h"

namespace corvanta {

namespace {

bool warningsToReset(const HomeController &home)
{
    const SafetyPart &s = const_cast<HomeController &>(home).safety();
    return (s.staleVolumeCount > 0 || s.staleBackupWarning.has_value()) && !s.warningsDismissed;
}

// Marks the scan running and, on every way out, finished (`scanning` and
// `hideMapWebView` off), so a failing scan never stays marked running.
class ScanRunGuard final {
    Q_DISABLE_COPY_MOVE(ScanRunGuard)
public:
    explicit ScanRunGuard(HomeController &home)
        : m_home(&home)
    {
        home.volumes().markScanStarted();
    }
    ~ScanRunGuard() { finish(); }
    void finish()
    {
        if (HomeController *home = m_home.data()) {
            m_home.clear();
            home->volumes().markScanFinished();
        }
    }

private:
    QPointer<HomeController> m_home;
};

// Runs one dialog between prepareForAction and onDialogClosed.
template<typename Body>
QCoro::Task<> prepared(HomeController &home, Body body)
{
    QPointer<HomeController> alive(&home);
    MapHiddenGuard shown(home);
    co_await prepareForAction(home);
    if (!alive || !home.mounted())
        co_return;
    co_await body();
}

// A backup chooser's answer: "export" or "import" runs that step, none nothing.
QCoro::Task<> exportOrImport(HomeCommands &commands, QCoro::Task<std::optional<QString>> (HomeCommands::*chooser)(),
                             QCoro::Task<> (HomeCommands::*exportStep)(), QCoro::Task<> (HomeCommands::*importStep)())
{
    const std::optional<QString> answer = co_await (commands.*chooser)();
    if (answer == u"export")
        co_await (commands.*exportStep)();
    else if (answer == u"import")
        co_await (commands.*importStep)();
}

} // namespace

QList<ToolsMenuEntry> showToolsMenu(const HomeController &homeConst, const AppLocalizations &t)
{
    auto &home = const_cast<HomeController &>(homeConst);
    const bool scanning = home.volumes().scanning;
    const MapPart &map = home.map();
    QList<ToolsMenuEntry> entries;
    auto add = [&entries](const char *id, HomeIcon icon, const QString &label, QColor colour = QColor()) {
        entries.append(ToolsMenuEntry{QString::fromLatin1(id), icon, label, colour, true});
    };
    add("volumes", HomeIcon::VolumeManager, t.volumeManagerText());
    add("scan", scanning ? HomeIcon::Hourglass : HomeIcon::Disk, scanning ? t.scanningText() : t.scanVolumesText());
    add("index_folder", HomeIcon::FolderOpen, t.indexFolderText());
    const ThumbnailService &thumbs = map.thumbnails();
    add("thumb", thumbs.thumbnailsRunning() ? HomeIcon::StopSign : HomeIcon::PhotoLibrary,
        thumbs.thumbnailsRunning() ? t.thumbnailsProgressText(thumbs.thumbnailProgress(), thumbs.thumbnailTotal())
                                   : t.thumbnailsText());
    add("mirror_folders", HomeIcon::MoveToFolder, t.foldersToCopyToBackupText());
    add("dupes", HomeIcon::Duplicates, t.findAndRemoveDuplicatesText());
    add("integrity", HomeIcon::Fingerprint, t.integrityCheckText());
    entries.append(ToolsMenuEntry{});
    add("export_log", HomeIcon::Bug, t.exportLogText());
    add("mac_update", HomeIcon::Download, t.checkForUpdatesText());
    add("db", HomeIcon::Disk, t.fullDatabaseBackupRestoreText());
    add("tags", HomeIcon::Label, t.backupTagsAndTitlesText());
    if (warningsToReset(home))
        add("reset_alerts", HomeIcon::BellOff, t.resetAlertsText(), homeColours::orange());
    entries.append(ToolsMenuEntry{});
    add("usb", HomeIcon::Usb, t.copyViaUsbCableText());
    add("import_usb", HomeIcon::MoveToFolder, t.importFromUsbText());
    add("pair", HomeIcon::PhoneLink, t.pairDeviceText());
    return entries;
}

QCoro::Task<> runScanCommand(HomeController &home, HomeCommands &commands)
{
    if (home.volumes().scanning)
        co_return;
    QPointer<HomeController> alive(&home);
    markDialogOpen(home);
    MapHiddenGuard shown(home);
    const std::optional<bool> answer = co_await commands.showScanCountdownDialog();
    if (!alive || !home.mounted() || !answer)
        co_return;

    // "All files" rescans everything; "find new files" and the dialog's time-out
    // look for new files only; both start at once, as the other scan triggers do.
    ScanFlags flags;
    flags.fullRescan = *answer;
    flags.force = true;
    flags.immediate = true;

    shown.release(); // markScanFinished shows the map again
    ScanRunGuard run(home);
    const QList<StartupVolume> volumes = co_await home.catalogue().allVolumes();
    for (const StartupVolume &volume : volumes) {
        if (!alive || home.volumes().scanCancelRequested)
            break;
        if (volume.ignored || !volume.scanFrom || volume.scanFrom->isEmpty())
            continue;
        const std::optional<QString> folder = home.volumes().mountedPath(volume.id, *volume.scanFrom);
        if (!folder) {
            log(QStringLiteral("[Scan] \"%1\" non collegato — saltato").arg(volume.label));
            continue;
        }
        co_await home.volumes().scanVolume(volume.id, *folder, flags);
    }
    if (!alive)
        co_return;
    run.finish();
    co_await home.map()._refreshPinsFromDb();
    if (!alive)
        co_return;
    runDetached(home.safety().checkBackupWarnings());
    runDetached(home.map().scheduleAutoThumbnails());
}

QCoro::Task<> resetAlerts(HomeController &home)
{
    home.redraw([&home] {
        SafetyPart &s = home.safety();
        s.staleVolumeCount = 0;
        s.staleBackupWarning.reset();
        s.warningsDismissed = true;
    });
    const QString today = clock().localNow().toString(Qt::ISODate).left(10);
    co_await home.catalogue().setLocalSetting(QStringLiteral("file_issues_notif_day"), today);
    co_await home.catalogue().setLocalSetting(QStringLiteral("stale_dismissed_day"), today);
    co_await home.catalogue().deleteLocalSetting(QStringLiteral("file_issues"));
}

QCoro::Task<> runToolsAction(HomeController &home, HomeCommands &commands, QString id)
{
    if (id == u"pair") {
        if (!home.volumes().scanning)
            runDetached(commands.startPairing());
    } else if (id == u"usb") {
        co_await prepared(home, [&commands] { return commands.showUsbCopyInstructions(); });
    } else if (id == u"import_usb") {
        co_await commands.importFromUsb();
    } else if (id == u"index_folder") {
        co_await commands.indexFolder();
    } else if (id == u"scan") {
        co_await runScanCommand(home, commands);
    } else if (id == u"thumb") {
        MapPart &map = home.map();
        if (map.thumbnails().thumbnailsRunning()) {
            map.thumbnails().requestStop();
            co_return;
        }
        map.thumbnails().cancelRetry();
        bool confirmed = false;
        co_await prepared(home, [&]() -> QCoro::Task<> { confirmed = co_await commands.showThumbnailConfirmDialog(); });
        if (confirmed && home.mounted()) {
            // On a later turn of the event loop, not waited for.
            QPointer<HomeController> alive(&home);
            clock().schedule(0, false, [alive, &commands] {
                if (alive)
                    commands.startThumbnailRegeneration();
            });
        }
    } else if (id == u"db") {
        co_await prepared(home, [&] {
            return exportOrImport(commands, &HomeCommands::showDatabaseBackupChooser, &HomeCommands::exportDatabase,
                                  &HomeCommands::importDatabase);
        });
    } else if (id == u"tags") {
        co_await prepared(home, [&] {
            return exportOrImport(commands, &HomeCommands::showTagsBackupChooser,
                                  &HomeCommands::exportTagsAndDescriptions, &HomeCommands::importTagsAndDescriptions);
        });
    } else if (id == u"dupes") {
        runDetached(commands.findDuplicates());
    } else if (id == u"integrity") {
        co_await prepared(home, [&commands] { return commands.showVerifyDialog(); });
    } else if (id == u"export_log") {
        co_await commands.exportLog();
    } else if (id == u"mac_update") {
        co_await home.checkForUpdate(true);
    } else if (id == u"mirror_folders") {
        co_await commands.showMirrorFoldersDialog();
    } else if (id == u"volumes") {
        co_await prepared(home, [&commands] { return commands.refreshAll(); });
    } else if (id == u"reset_alerts") {
        co_await resetAlerts(home);
    }
}

} // namespace corvanta
