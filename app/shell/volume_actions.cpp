/*
 * Rescans a volume, and turns a disk into the backup disk and backs up into it. The work runs in
 * coroutines that stop at dialogs, database queries and long scans, and the controller may be gone
 * after such a wait. They therefore hold it in a QPointer and check that and mounted() before
 * using it again. Facts read before a dialog, such as where a disk is mounted, are looked up
 * afresh afterwards. A scan needs a HomeScanSlot, while a backup goes through backupVolumeNow.
 */
#include "shell/volume_actions.h"

#include <QPointer>

#include <exception>

#include "catalogue/catalogue_database.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/format_bytes.h"
#include "core/path_service.h"
#include "dialogs/scan_countdown.h"
#include "safety/backup_paths.h"
#include "shell/home_controller.h"
#include "texts/localization_scope.h"
#include "volumes/backup_candidates.h"
#include "volumes/new_disk_dialogs.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"

namespace corvanta {
namespace {

// Answers true when the volume cannot be reached, after telling the user; on false the folder
// holds its mounted path. scanFrom must be set, as it is dereferenced unchecked; rescanOneVolume
// tests it first.
bool notConnected(HomeController &home, const Volume &volume, std::optional<QString> &folder)
{
    folder = home.volumes().mountedPath(volume.id, *volume.scanFrom);
    if (folder)
        return false;
    home.showNotice(currentTexts().volumeNotConnectedCannotScanText(), kVolumeNoticeMs);
    return true;
}

void alreadyScanning(HomeController &home)
{
    home.showNotice(currentTexts().scanAlreadyInProgressText(), kVolumeNoticeMs);
}

} // namespace

std::unique_ptr<HomeScanSlot> HomeScanSlot::tryClaim(HomeController &home)
{
    std::unique_ptr<ScanRunClaim> claim = ScanRunClaim::tryClaim(home.volumes().scanHost());
    if (!claim)
        return nullptr;
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<HomeScanSlot>(new HomeScanSlot(home, std::move(claim)));
}

HomeScanSlot::HomeScanSlot(HomeController &home, std::unique_ptr<ScanRunClaim> claim)
    : m_home(&home)
    , m_claim(std::move(claim))
{ }

// Steps in only when the controller has gone, where the claim must be abandoned instead of
// released. With a live controller it makes no call itself and leaves the rest to the claim's own
// destruction.
HomeScanSlot::~HomeScanSlot()
{
    if (m_claim && !m_home)
        m_claim->abandon();
}

// Gives the slot back before the object's life ends; does nothing once the controller is gone.
void HomeScanSlot::release()
{
    if (m_claim && m_home)
        m_claim->release();
}

QCoro::Task<> rescanOneVolume(HomeController &home, Volume volume)
{
    if (!volume.scanFrom)
        co_return;
    std::optional<QString> folder;
    if (notConnected(home, volume, folder))
        co_return;
    // This early look only spares the user a pointless countdown. It reserves nothing; the claim
    // after the dialog is what decides.
    if (home.volumes().scanning()) {
        alreadyScanning(home);
        co_return;
    }
    QPointer<HomeController> alive(&home);
    QCoro::Task<std::optional<bool>> asking = buildScanCountdownDialog(home.uiContext());
    const std::optional<bool> answer = co_await std::move(asking);
    // An empty answer means no scan, while false still scans, only without reading every file
    // again.
    if (!alive || !home.mounted() || !answer)
        co_return;
    // The countdown took up to ten seconds: the disk may be gone, or another scan begun.
    if (notConnected(home, volume, folder))
        co_return;
    std::unique_ptr<HomeScanSlot> slot = HomeScanSlot::tryClaim(home);
    if (!slot) {
        alreadyScanning(home);
        co_return;
    }
    ScanFlags flags;
    flags.fullRescan = *answer;
    flags.force = true;
    flags.immediate = true;
    QCoro::Task<> scanning = home.volumes().scanVolume(volume.id, *folder, flags);
    co_await std::move(scanning);
    if (!alive || !home.mounted())
        co_return;
    // Released before the pins are read again, so the slot is not held through that wait. The
    // earlier exits leave it to the destructor.
    slot->release();
    QCoro::Task<> pins = home.map()._refreshPinsFromDb();
    co_await std::move(pins);
    if (!alive || !home.mounted())
        co_return;
    // Detached, so this coroutine ends without waiting for the warnings.
    runDetached(home.safety().checkBackupWarnings());
}

QCoro::Task<> offerNewDisk(HomeController &home)
{
    // The shared pointer keeps the database open across the waits below, even if the controller
    // goes.
    const std::shared_ptr<CatalogueDatabase> db = home.catalogueDatabase();
    if (!home.mounted() || !db)
        co_return;
    QPointer<HomeController> alive(&home);
    QCoro::Task<std::vector<Volume>> reading = selectFrom(*db, db->volumes()).selectAllRows();
    const std::vector<Volume> all = co_await std::move(reading);
    if (!alive || !home.mounted())
        co_return;

    std::vector<Volume> candidates;
    for (const Volume &v : all) {
        if (isBackupCandidate(v, home.volumes()._volumeRoots()))
            candidates.push_back(v);
    }
    // Sorted so that front() is the largest candidate.
    byTotalSizeDescending(candidates);
    if (candidates.empty()) {
        QCoro::Task<bool> informing = newDiskInfoDialog(home.uiContext());
        const bool wantsManager = co_await std::move(informing);
        if (alive && home.mounted() && wantsManager)
            runDetached(home.refreshAll());
        co_return;
    }

    const Volume disk = candidates.front();
    NewDiskPrompt prompt;
    prompt.label = disk.label;
    // Only for the prompt's wording: the mount is looked up again after the answer.
    prompt.connected = home.volumes()._volumeRoots().contains(disk.id);
    prompt.sizeText = formatBytes(disk.totalSize.value_or(0));
    QCoro::Task<std::optional<NewDiskAnswer>> asking = newDiskPromptDialog(home.uiContext(), prompt);
    const std::optional<NewDiskAnswer> answer = co_await std::move(asking);
    if (!alive || !home.mounted() || !answer)
        co_return;
    if (*answer == NewDiskAnswer::Manager) {
        runDetached(home.refreshAll());
        co_return;
    }

    // The disk may have gone while the prompt was open.
    const VolumeRootMap &roots = home.volumes()._volumeRoots();
    const auto mounted = roots.constFind(disk.id);
    if (mounted == roots.constEnd())
        co_return;
    // The backup folder sits in the mounted scan folder, so copy paths stay relative to it.
    VolumesCompanion change;
    // Stored without the volume's root, which can differ the next time the disk is mounted.
    change.backupPath = stripVolumeRoot(backupFolderPath(*mounted));
    change.isBackup = true;
    QCoro::Task<int> updating = updateTable(*db, db->volumes()).addCondition(whereVolumeId(disk.id)).updateRows(change);
    co_await std::move(updating);
    // Read back because the copy in disk still has the old backup fields, and backupVolumeNow
    // might turn it away. No row means the volume was deleted meanwhile.
    QCoro::Task<std::optional<Volume>> rereading
        = selectFrom(*db, db->volumes()).addCondition(whereVolumeId(disk.id)).selectFirstRecordOrNull();
    const std::optional<Volume> updated = co_await std::move(rereading);
    if (!alive || !home.mounted() || !updated)
        co_return;
    QCoro::Task<> backing = backupVolumeNow(home, *updated, true);
    co_await std::move(backing);
}

QCoro::Task<> backupVolumeNow(HomeController &home, Volume volume, bool noBusyPause)
{
    if (!volume.isBackup || !volume.backupPath)
        co_return;
    QPointer<HomeController> alive(&home);
    // The failure is kept aside so that the progress is cleared on both ways out, and only then
    // thrown on to the caller.
    std::exception_ptr failure;
    try {
        QCoro::Task<> backup = home.safety().backupToVolume(volume.id, *volume.backupPath, noBusyPause);
        co_await std::move(backup);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && home.mounted())
        home.safety().clearBackupProgress();
    if (failure)
        std::rethrow_exception(failure);
}

// Returns without a result; the offer goes on by itself and stops at its own checks if the
// controller goes.
void openVolumeManager(HomeController &home)
{
    runDetached(offerNewDisk(home));
}

} // namespace corvanta
