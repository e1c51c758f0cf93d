/*
 * Builds the tools menu as a list of entries and runs the action picked from it. An action arrives
 * as an enum value or as a text id, which is first turned into the enum; a table then leads to a
 * handler that calls the matching command group. Handlers that open a dialog mostly go through
 * prepared(), which wraps the dialog in the home screen's preparation and map hiding. Since the
 * controller can be destroyed while a coroutine is suspended, several steps hold a QPointer and
 * check it after waiting. The scan is the longest path, from the countdown dialog through the
 * volumes to the follow-up checks.
 */
#include "shell/tools_menu.h"

#include <QPointer>

#include "catalogue/settings_keys.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "shell/dialog_steps.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "texts/app_localizations.h"

namespace corvanta {

namespace {

// True while a stale volume or a stale backup warning exists and the warnings have not been
// dismissed: two stale volumes already dismissed give false. The cast is there to reach safety();
// the state is only read.
bool warningsToReset(const HomeController &home)
{
    const SafetyPart &s = const_cast<HomeController &>(home).safety();
    return (s.staleVolumeCount() > 0 || s.staleBackupWarning().has_value()) && !s.warningsDismissed();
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
    // May be called early and again by the destructor. The pointer is cleared before the call, so
    // markScanFinished() runs at most once, and not at all once the controller is gone.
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
    // The controller may be destroyed or unmounted during the preparation; in that case the body
    // never runs.
    QPointer<HomeController> alive(&home);
    MapHiddenGuard shown(home);
    co_await prepareForAction(home);
    if (!alive || !home.mounted())
        co_return;
    // The body was taken by value and lives in this coroutine's frame, so a lambda's captures stay
    // valid while its task is suspended. What it captured by reference must be kept alive by the
    // caller, which the callers do by awaiting this task.
    co_await body();
}

// A backup chooser's answer: "export" or "import" runs that step, none nothing.
QCoro::Task<> exportOrImport(DialogsCommands &commands,
    QCoro::Task<std::optional<QString>> (DialogsCommands::*chooser)(), QCoro::Task<> (DialogsCommands::*exportStep)(),
    QCoro::Task<> (DialogsCommands::*importStep)())
{
    // The steps come in as member pointers so that the database and tags backups share this code;
    // calls through them still dispatch virtually and reach overrides. An answer other than the
    // two words is ignored.
    const std::optional<QString> answer = co_await (commands.*chooser)();
    if (answer == u"export")
        co_await (commands.*exportStep)();
    else if (answer == u"import")
        co_await (commands.*importStep)();
}

struct ActionName {
    ToolsAction action;
    const char *id;
};

// Read in both directions, by toolsActionId() and toolsActionFromId(), so each id must stay
// unique: the first match wins. A new action needs a row here and another in kActionHandlers.
constexpr ActionName kActionNames[] = {
    {ToolsAction::Volumes, "volumes"},
    {ToolsAction::Scan, "scan"},
    {ToolsAction::IndexFolder, "index_folder"},
    {ToolsAction::Thumbnails, "thumb"},
    {ToolsAction::MirrorFolders, "mirror_folders"},
    {ToolsAction::Duplicates, "dupes"},
    {ToolsAction::Integrity, "integrity"},
    {ToolsAction::ExportLog, "export_log"},
    {ToolsAction::Update, "mac_update"},
    {ToolsAction::DatabaseBackup, "db"},
    {ToolsAction::TagsBackup, "tags"},
    {ToolsAction::ResetAlerts, "reset_alerts"},
    {ToolsAction::UsbCopy, "usb"},
    {ToolsAction::ImportUsb, "import_usb"},
    {ToolsAction::Pair, "pair"},
};

// Ignored while a scan runs. Otherwise pairing is started detached and this task ends without
// waiting for it.
QCoro::Task<> pair(HomeController &home, HomeCommands &commands)
{
    if (!home.volumes().scanning())
        runDetached(commands.phone().startPairing());
    co_return;
}

QCoro::Task<> usbCopy(HomeController &home, HomeCommands &commands)
{
    QCoro::Task<> task = prepared(home, [&commands] { return commands.phone().showUsbCopyInstructions(); });
    co_await std::move(task);
}

// Not a coroutine: it hands the command's own task to the caller, with no preparation around it.
QCoro::Task<> importUsb(HomeController &, HomeCommands &commands)
{
    return commands.phone().importFromUsb();
}

QCoro::Task<> indexFolder(HomeController &, HomeCommands &commands)
{
    return commands.volumes().indexFolder();
}

// Works as a switch: while thumbnails are being made, choosing the entry asks for cancellation
// instead of opening the dialog.
QCoro::Task<> thumbnails(HomeController &home, HomeCommands &commands)
{
    MapPart &map = home.map();
    if (map.thumbnailsRunning()) {
        map.requestThumbnailsCancel();
        co_return;
    }
    // Stopped before the question is put, so a pending retry does not start work while the user is
    // deciding.
    map.stopThumbnailRetry();
    // Stays false when prepared() returns early, so a dialog that was never shown counts as a
    // refusal.
    bool confirmed = false;
    QCoro::Task<> ask
        = prepared(home, [&]() -> QCoro::Task<> { confirmed = co_await commands.map().showThumbnailConfirmDialog(); });
    co_await std::move(ask);
    if (confirmed && home.mounted()) {
        // On a later turn of the event loop, not waited for.
        QPointer<HomeController> alive(&home);
        clock().schedule(0, false, [alive, &commands] {
            // The controller may go away between scheduling and this turn of the event loop.
            if (alive)
                commands.map().startThumbnailRegeneration();
        });
    }
}

// Chooser and chosen step share one prepared() call, so the preparation is done once and its guard
// lasts until the export or import ends.
QCoro::Task<> databaseBackup(HomeController &home, HomeCommands &commands)
{
    QCoro::Task<> task = prepared(home, [&] {
        return exportOrImport(commands.dialogs(), &DialogsCommands::showDatabaseBackupChooser,
            &DialogsCommands::exportDatabase, &DialogsCommands::importDatabase);
    });
    co_await std::move(task);
}

QCoro::Task<> tagsBackup(HomeController &home, HomeCommands &commands)
{
    QCoro::Task<> task = prepared(home, [&] {
        return exportOrImport(commands.dialogs(), &DialogsCommands::showTagsBackupChooser,
            &DialogsCommands::exportTagsAndDescriptions, &DialogsCommands::importTagsAndDescriptions);
    });
    co_await std::move(task);
}

// The search runs detached, so the menu command completes while it may still be going on.
QCoro::Task<> duplicates(HomeController &, HomeCommands &commands)
{
    runDetached(commands.safety().findDuplicates());
    co_return;
}

// Repeats the steps of prepared() without its MapHiddenGuard, which would be released as soon as
// this coroutine returned.
QCoro::Task<> integrity(HomeController &home, HomeCommands &commands)
{
    // The dialog keeps the map hidden until it closes; the command returns once it is open.
    QPointer<HomeController> alive(&home);
    co_await prepareForAction(home);
    if (!alive || !home.mounted())
        co_return;
    co_await commands.safety().showVerifyDialog();
}

QCoro::Task<> exportLog(HomeController &, HomeCommands &commands)
{
    return commands.dialogs().exportLog();
}

QCoro::Task<> update(HomeController &home, HomeCommands &)
{
    return home.checkForUpdate(true);
}

QCoro::Task<> mirrorFolders(HomeController &, HomeCommands &commands)
{
    return commands.safety().showMirrorFoldersDialog();
}

QCoro::Task<> volumes(HomeController &home, HomeCommands &commands)
{
    QCoro::Task<> task = prepared(home, [&commands] { return commands.volumes().refreshAll(); });
    co_await std::move(task);
}

// Adapts resetAlerts(), which takes no commands, to the signature the handler table requires.
QCoro::Task<> resetAlertsAction(HomeController &home, HomeCommands &)
{
    return resetAlerts(home);
}

using ToolsHandler = QCoro::Task<> (*)(HomeController &, HomeCommands &);

struct ActionHandler {
    ToolsAction action;
    ToolsHandler run;
};

// Looked up by action, so the order of rows has no effect; an action without a row does nothing
// when run.
const ActionHandler kActionHandlers[] = {
    {ToolsAction::Volumes, &volumes},
    {ToolsAction::Scan, &runScanCommand},
    {ToolsAction::IndexFolder, &indexFolder},
    {ToolsAction::Thumbnails, &thumbnails},
    {ToolsAction::MirrorFolders, &mirrorFolders},
    {ToolsAction::Duplicates, &duplicates},
    {ToolsAction::Integrity, &integrity},
    {ToolsAction::ExportLog, &exportLog},
    {ToolsAction::Update, &update},
    {ToolsAction::DatabaseBackup, &databaseBackup},
    {ToolsAction::TagsBackup, &tagsBackup},
    {ToolsAction::ResetAlerts, &resetAlertsAction},
    {ToolsAction::UsbCopy, &usbCopy},
    {ToolsAction::ImportUsb, &importUsb},
    {ToolsAction::Pair, &pair},
};

} // namespace

// Gives "thumb" for Thumbnails, and an empty string for an action not in the table.
QString toolsActionId(ToolsAction action)
{
    for (const ActionName &name : kActionNames) {
        if (name.action == action)
            return QString::fromLatin1(name.id);
    }
    return {};
}

// The match is exact and case-sensitive: "thumb" is found, "Thumb" is not.
std::optional<ToolsAction> toolsActionFromId(const QString &id)
{
    for (const ActionName &name : kActionNames) {
        if (id == QLatin1String(name.id))
            return name.action;
    }
    return std::nullopt;
}

// A snapshot: labels, icons and the optional entry reflect the state at the time of the call, so
// the list must be built again to show a change. It holds 14 actions and two default-constructed
// entries dividing the groups, 16 in all, or 17 with the reset entry; positions after that one
// therefore shift, and entries are better told apart by action.
QList<ToolsMenuEntry> showToolsMenu(const HomeController &homeConst, const AppLocalizations &t)
{
    auto &home = const_cast<HomeController &>(homeConst);
    const bool scanning = home.volumes().scanning();
    const MapPart &map = home.map();
    QList<ToolsMenuEntry> entries;
    // An omitted colour is an invalid QColor, which marks the entry as having no colour of its
    // own.
    auto add = [&entries](ToolsAction action, HomeIcon icon, const QString &label, QColor colour = QColor()) {
        entries.append(ToolsMenuEntry{action, icon, label, colour, true});
    };
    add(ToolsAction::Volumes, HomeIcon::VolumeManager, t.volumeManagerText());
    add(ToolsAction::Scan, scanning ? HomeIcon::Hourglass : HomeIcon::Disk,
        scanning ? t.scanningText() : t.scanVolumesText());
    add(ToolsAction::IndexFolder, HomeIcon::FolderOpen, t.indexFolderText());
    // While the work runs, the entry shows its progress and a stop sign, matching thumbnails(),
    // which then cancels.
    add(ToolsAction::Thumbnails, map.thumbnailsRunning() ? HomeIcon::StopSign : HomeIcon::PhotoLibrary,
        map.thumbnailsRunning() ? t.thumbnailsProgressText(map.thumbnailProgress(), map.thumbnailTotal())
                                : t.thumbnailsText());
    add(ToolsAction::MirrorFolders, HomeIcon::MoveToFolder, t.foldersToCopyToBackupText());
    add(ToolsAction::Duplicates, HomeIcon::Duplicates, t.findAndRemoveDuplicatesText());
    add(ToolsAction::Integrity, HomeIcon::Fingerprint, t.integrityCheckText());
    entries.append(ToolsMenuEntry{});
    add(ToolsAction::ExportLog, HomeIcon::Bug, t.exportLogText());
    add(ToolsAction::Update, HomeIcon::Download, t.checkForUpdatesText());
    add(ToolsAction::DatabaseBackup, HomeIcon::Disk, t.fullDatabaseBackupRestoreText());
    add(ToolsAction::TagsBackup, HomeIcon::Label, t.backupTagsAndTitlesText());
    if (warningsToReset(home))
        add(ToolsAction::ResetAlerts, HomeIcon::BellOff, t.resetAlertsText(), homeColours::orange());
    entries.append(ToolsMenuEntry{});
    add(ToolsAction::UsbCopy, HomeIcon::Usb, t.copyViaUsbCableText());
    add(ToolsAction::ImportUsb, HomeIcon::MoveToFolder, t.importFromUsbText());
    add(ToolsAction::Pair, HomeIcon::PhoneLink, t.pairDeviceText());
    return entries;
}

// Asks which kind of scan is wanted, then scans the connected volumes one after another. Nothing
// happens if a scan is already running or the dialog gives no answer.
QCoro::Task<> runScanCommand(HomeController &home, HomeCommands &commands)
{
    if (home.volumes().scanning())
        co_return;
    QPointer<HomeController> alive(&home);
    markDialogOpen(home);
    MapHiddenGuard shown(home);
    const std::optional<bool> answer = co_await commands.volumes().showScanCountdownDialog();
    // An empty answer means no scan; a present false is still a valid choice, so the optional is
    // tested here and its value read below.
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
        // Cancelling is noticed between volumes. It breaks out instead of returning, so the
        // volumes already scanned still get the pin refresh and the checks below.
        if (!alive || home.volumes().scanCancelRequested())
            break;
        // scanFrom is tested for presence before it is read; a volume without a starting folder
        // has nothing to scan.
        if (volume.ignored || !volume.scanFrom || volume.scanFrom->isEmpty())
            continue;
        const std::optional<QString> folder = home.volumes().mountedPath(volume.id, *volume.scanFrom);
        // A disconnected volume is logged and skipped without ending the run: with the second of
        // three unplugged, the first and third are still scanned.
        if (!folder) {
            log(QStringLiteral("[Scan] \"%1\" non collegato — saltato").arg(volume.label));
            continue;
        }
        co_await home.volumes().scanVolume(volume.id, *folder, flags);
    }
    if (!alive)
        co_return;
    // Ends the running state before the pin refresh is awaited, not after it. The guard's
    // destructor then finds nothing left to do; it matters when a scan throws or the loop is left
    // otherwise.
    run.finish();
    co_await home.map()._refreshPinsFromDb();
    if (!alive)
        co_return;
    // Both follow-ups are detached, so the scan command completes without waiting for them.
    runDetached(home.safety().checkBackupWarnings());
    runDetached(home.map().scheduleAutoThumbnails());
}

// Clears the warnings held by the controller, then records the reset in the local settings. The
// writes are awaited in turn, so if one throws, the later ones do not run.
QCoro::Task<> resetAlerts(HomeController &home)
{
    home.safety().resetWarnings();
    // The first ten characters of the ISO text are the date in local time, without the hour.
    const QString today = clock().localNow().toString(Qt::ISODate).left(10);
    co_await home.catalogue().setLocalSetting(settingsKey::fileIssuesNotifDay, today);
    co_await home.catalogue().setLocalSetting(settingsKey::staleDismissedDay, today);
    co_await home.catalogue().deleteLocalSetting(settingsKey::fileIssues);
}

// Returns the handler's own task instead of wrapping it in another coroutine.
QCoro::Task<> runToolsAction(HomeController &home, HomeCommands &commands, ToolsAction action)
{
    for (const ActionHandler &handler : kActionHandlers) {
        if (handler.action == action)
            return handler.run(home, commands);
    }
    // The caller always needs a task to await, so an unlisted action gets one that does nothing.
    // The lambda captures nothing, so its coroutine does not depend on the temporary closure.
    return []() -> QCoro::Task<> { co_return; }();
}

// The id is taken by value so that it lives in the coroutine's frame. An unknown id ends quietly;
// a known one goes to the overload above.
QCoro::Task<> runToolsAction(HomeController &home, HomeCommands &commands, QString id)
{
    const std::optional<ToolsAction> action = toolsActionFromId(id);
    if (!action)
        co_return;
    co_await runToolsAction(home, commands, *action);
}

} // namespace corvanta
