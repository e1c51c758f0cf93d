/*
 * Connects the application's parts to the home controller: each host here answers a part's
 * questions and passes its requests on to the controller, to one of the controller's other parts
 * or to a free function. The hosts hold next to no state, so answers are read from the controller
 * at the time of the call. Work that takes time goes one of two ways: the task is returned for the
 * caller to await, or it is started with runDetached and the caller goes on without its outcome.
 * Where the catalogue or the settings may not be open yet, the method concerned checks for them
 * first.
 */
#include "shell/part_hosts.h"

#include <QTimer>

#include "catalogue/settings_store.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/loopback_endpoint.h"
#include "core/path_service.h"
#include "map/thumbnail_makers.h"
#include "safety/backup_orphans.h"
#include "safety/file_issues.h"
#include "safety/system_idle.h"
#include "safety/system_trash.h"
#include "search/search_part.h"
#include "shell/browser_actions.h"
#include "shell/dialog_steps.h"
#include "shell/file_lists.h"
#include "shell/home_controller.h"
#include "shell/home_totals.h"
#include "shell/system_open.h"
#include "shell/thumbnail_loader.h"
#include "shell/volume_actions.h"
#include "shell/volume_manager.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"
#include "volumes/scan_host.h"
#include "volumes/volume_disk_check.h"

namespace corvanta {

// The three member hosts are built over the same controller and later handed out by reference or
// pointer, so what is handed out is valid only as long as this object. The controller is not owned
// and has to outlive them all.
HomePartHosts::HomePartHosts(HomeController &home)
    : m_home(home)
    , m_thumbnailHost(home)
    , m_phoneMediaHost(home)
    , m_mergeHost(home)
{ }

QObject *HomePartHosts::context()
{
    return &m_home;
}

bool HomePartHosts::homeExists() const
{
    return m_home.mounted();
}

void HomePartHosts::notifyChanged()
{
    // An empty change: the caller has already altered its own state and only the redraw is wanted.
    m_home.redraw([] {});
}

std::shared_ptr<CatalogueDatabase> HomePartHosts::catalogueDatabase() const
{
    return m_home.catalogueDatabase();
}

QObject *HomePartHosts::uiContext() const
{
    return m_home.uiContext();
}

void HomePartHosts::showFileCount(qint64 count)
{
    m_home.setFileCount(count);
}

bool HomePartHosts::phoneActive() const
{
    return m_home.isPhoneSyncActive();
}

void HomePartHosts::showMapWebView()
{
    m_home.map().setHideMapWebView(false);
}

// Not a coroutine itself: the map's own task goes straight to the caller, who has to await or
// detach it. Most of the forwards below that return a task work this way.
QCoro::Task<> HomePartHosts::refreshPins()
{
    return m_home.map()._refreshPinsFromDb();
}

QCoro::Task<> HomePartHosts::refreshNewPins()
{
    return m_home.map()._appendNewPinsFromDb();
}

QCoro::Task<> HomePartHosts::refreshCounts()
{
    return m_home.map()._refreshCountsFromDb();
}

QCoro::Task<> HomePartHosts::refreshChangedPins(QList<qint64> fileIds)
{
    return m_home.map()._refreshChangedPinsFromDb(std::move(fileIds));
}

QStringList HomePartHosts::mirrorRawFolders() const
{
    return m_home.safety().mirrorRawFolders().values();
}

bool HomePartHosts::backupRunning() const
{
    return m_home.safety().backupRunning();
}

bool HomePartHosts::mirrorRunning() const
{
    return m_home.safety().mirrorRunning();
}

QCoro::Task<bool> HomePartHosts::isSystemIdle(int minutes)
{
    // The namespace is needed: inside this method the bare name finds the method itself, which
    // would then call itself without end. The same holds for the other forwards to a free function
    // of the same name.
    return corvanta::isSystemIdle(minutes);
}

QCoro::Task<bool> HomePartHosts::recordBackupOrphan(const SqlExecutor &catalogue, qint64 fileId)
{
    return corvanta::recordBackupOrphan(catalogue, fileId);
}

QCoro::Task<> HomePartHosts::refreshOrphanNotice()
{
    return m_home.safety().refreshOrphanNotice();
}

// Puts a pin for a watched file on the map without reading the catalogue again. The path doubles
// as the pin's id, and the kind is fixed to photo. An existing pin with the same path is not
// looked for, so a second call adds a second pin.
void HomePartHosts::addWatchedPin(const WatchedPin &watched)
{
    MapPin pin;
    pin.id = watched.path;
    pin.path = watched.path;
    // The name starts after the last separator of either kind: in "C:\a/b.jpg" they are at 2 and
    // 4, so the name is cut from 5, "b.jpg". Without a separator both searches give -1 and the
    // whole path is the name.
    pin.name = watched.path.mid(
        std::max(watched.path.lastIndexOf(QLatin1Char('/')), watched.path.lastIndexOf(QLatin1Char('\\'))) + 1);
    pin.lat = watched.lat;
    pin.lng = watched.lng;
    pin.createdAt = watched.createdAt;
    pin.mediaKind = QStringLiteral("photo");
    // Works on a copy of the list and stores it back before the push, so the map is sent the list
    // with the new pin in it.
    QList<MapPin> pins = m_home.map().gpsPins();
    pins.append(pin);
    m_home.map().setGpsPins(std::move(pins));
    m_home.map().pushPinsToMap();
}

// Takes away every pin with this path, not just the first. The comparison is exact, so letter case
// and the kind of separator must be those the pin was made with.
void HomePartHosts::removePinsAtPath(const QString &path)
{
    QList<MapPin> pins = m_home.map().gpsPins();
    pins.removeIf([&path](const MapPin &pin) { return pin.path == path; });
    m_home.map().setGpsPins(std::move(pins));
    m_home.map().pushPinsToMap();
}

QCoro::Task<> HomePartHosts::checkBackupWarnings()
{
    return m_home.safety().checkBackupWarnings();
}

void HomePartHosts::startBackupCountdown(qint64 volumeId, const QString &scanRoot, qint64 type)
{
    m_home.safety().startBackupCountdown(volumeId, scanRoot, type);
}

void HomePartHosts::reconcileVolumeCopies(qint64 volumeId)
{
    // Detached: this returns before the copies are reconciled, and the caller does not learn when
    // that ends.
    runDetached(m_home.safety().reconcileVolumeCopies(volumeId));
}

void HomePartHosts::scheduleAutoThumbnails()
{
    runDetached(m_home.map().scheduleAutoThumbnails());
}

QFuture<void> HomePartHosts::firstScanDone() const
{
    // Without a promise there is no scan to wait for, so the caller gets a future that is already
    // finished and goes on at once.
    if (!m_home.firstScanDone())
        return QtFuture::makeReadyFuture();
    return m_home.firstScanDone()->future();
}

QCoro::Task<> HomePartHosts::refreshAll()
{
    return m_home.refreshAll();
}

QString HomePartHosts::uiLanguage() const
{
    return LocalizationScope::instance().language();
}

void HomePartHosts::showVolumeNotice(VolumeNotice notice)
{
    // No default branch, so a compiler that checks switches over enums can point out a new notice
    // that has no text here.
    switch (notice) {
    case VolumeNotice::BackupFolderMustBeOnDisk:
        m_home.showNotice(currentTexts().backupFolderMustBeOnDiskText(), kVolumeNoticeMs);
        break;
    }
}

QString HomePartHosts::useForBackupText() const
{
    return currentTexts().useForBackupText();
}

QCoro::Task<> HomePartHosts::backupVolumeNow(Volume volume, bool noBusyPause)
{
    return corvanta::backupVolumeNow(m_home, std::move(volume), noBusyPause);
}

QCoro::Task<> HomePartHosts::backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool silentIfNothing)
{
    // The fourth argument is fixed to true and is not offered to callers of this host; the other
    // choices pass through as given.
    return m_home.safety().backupToVolume(volumeId, std::move(backupPath), noBusyPause, true, silentIfNothing);
}

QCoro::Task<> HomePartHosts::applyPendingDeletions(qint64 volumeId)
{
    return m_home.safety().applyPendingDeletions(volumeId);
}

void HomePartHosts::clearBackupProgress()
{
    m_home.safety().clearBackupProgress();
}

std::optional<DiskDetailsConfig> HomePartHosts::volumeManagerConfig()
{
    // Without an open catalogue there is no configuration to build, and the caller has to handle
    // the empty result.
    if (!m_home.catalogueDatabase())
        return std::nullopt;
    return buildVolumeManagerConfig(m_home);
}

VolumeRootMap HomePartHosts::volumeRoots() const
{
    return m_home.volumes()._volumeRoots();
}

AppChannel *HomePartHosts::channel() const
{
    return m_home.services().channel;
}

QSet<QString> HomePartHosts::selectedFileIds() const
{
    return m_home.selectedFileIds();
}

void HomePartHosts::clearSelection()
{
    m_home.clearFileSelection();
}

void HomePartHosts::removePins(const QSet<QString> &hashes)
{
    // One change, and a list that follows the pins keeps following them.
    m_home.map().dropPins(hashes);
}

void HomePartHosts::removeFileFromLists(const QString &hash)
{
    corvanta::removeFileFromLists(m_home, hash);
}

bool HomePartHosts::browserOpen() const
{
    return m_home.browserOpen();
}

QCoro::Task<> HomePartHosts::loadLocationBrowser()
{
    return corvanta::loadLocationBrowser(m_home);
}

QCoro::Task<QString> HomePartHosts::thumbnailPathFor(QString hash)
{
    return m_home.map().thumbnails().thumbnailPathFor(std::move(hash));
}

// The caller holds the result for as long as the dialog is open. Although typed as void, the
// shared pointer still runs the guard's destructor when the last copy goes.
std::shared_ptr<void> HomePartHosts::markDialogOpen()
{
    // The guard first, so the map comes back however the step ends.
    auto shown = std::make_shared<MapHiddenGuard>(m_home);
    corvanta::markDialogOpen(m_home);
    return shown;
}

QCoro::Task<std::shared_ptr<void>> HomePartHosts::prepareForAction()
{
    // Created before the wait and kept in the coroutine's frame, so the guard covers the
    // preparation too and is released if that throws. On success it passes to the caller, who
    // decides when it ends.
    std::shared_ptr<void> shown = std::make_shared<MapHiddenGuard>(m_home);
    co_await corvanta::prepareForAction(m_home);
    co_return shown;
}

void HomePartHosts::holdWatchedPath(const QString &path, qint64 untilMs)
{
    m_home.volumes().holdWatchedPath(path, untilMs);
}

QCoro::Task<QHash<QString, std::optional<qint64>>> HomePartHosts::pendingListSentAt()
{
    return m_home.phone().pendingListSentAt();
}

const VolumesPart &HomePartHosts::volumes() const
{
    return m_home.volumes();
}

bool HomePartHosts::textSearchActive() const
{
    return m_home.search().textSearchActive();
}

void HomePartHosts::refreshTotals(std::shared_ptr<const SqlExecutor> db)
{
    // The database goes along as a shared pointer, so whoever reads the totals can keep it alive
    // for as long as the reading takes.
    homeTotals(m_home, std::move(db));
}

void HomePartHosts::endTextSearch()
{
    m_home.search().setTextSearchActive(false);
}

QList<MapPin> HomePartHosts::searchResults() const
{
    return m_home.search().searchResults();
}

QString HomePartHosts::searchFieldText() const
{
    return m_home.search().searchController().text;
}

QCoro::Task<> HomePartHosts::runSearch(QString text, bool allowPlaceLookup)
{
    return m_home.search().runSearch(std::move(text), allowPlaceLookup);
}

qint64 HomePartHosts::searchGeneration() const
{
    return m_home.search().searchGeneration();
}

std::optional<int> HomePartHosts::mediaTypeFilter() const
{
    return m_home.search().mediaTypeFilter();
}

int HomePartHosts::searchLogLevel() const
{
    // Search has no log level of its own; this is the one of the whole application.
    return corvanta::logLevel();
}

void HomePartHosts::setGeoPlaceLabel(std::optional<QString> label)
{
    m_home.search().setGeoPlaceLabel(std::move(label));
}

void HomePartHosts::showGeoMergedResults(QList<MapPin> merged)
{
    m_home.search().applyGeoMerge(std::move(merged));
}

void HomePartHosts::closeBrowserOnMapMove()
{
    corvanta::closeBrowserOnMapMove(m_home);
}

void HomePartHosts::closeBrowserForMap()
{
    m_home.browser().closeForMap();
}

bool HomePartHosts::resultsOnMap() const
{
    return m_home.search().resultsOnMap();
}

std::optional<QString> HomePartHosts::geoPlaceLabel() const
{
    return m_home.search().geoPlaceLabel();
}

void HomePartHosts::clearSearchForMap()
{
    m_home.search().leaveResultsOnMap();
}

QCoro::Task<> HomePartHosts::showSearchOnMap(QString text)
{
    // Place lookup is always allowed here, and the third argument is false, where runSearch above
    // leaves it at its default.
    return m_home.search().runSearch(std::move(text), true, false);
}

void HomePartHosts::showActionNotice(
    const QString &text, qint64 durationMs, const QString &actionLabel, std::function<void()> action)
{
    // The action runs when the button is clicked, which may be long after this call, so what it
    // captures has to live until the notice is gone.
    m_home.showNotice(text, durationMs, NoticeAction{actionLabel, std::move(action)});
}

QCoro::Task<> HomePartHosts::openWithSystem(QString path)
{
    return corvanta::openWithSystem(std::move(path));
}

int HomePartHosts::thumbnailPort() const
{
    return loopbackPort();
}

MapPart &HomePartHosts::mapPart()
{
    return m_home.map();
}

void HomePartHosts::runMapScript(const QString &script)
{
    m_home.map().runMapScript(script);
}

QCoro::Task<> HomePartHosts::refreshPinsFromDb()
{
    // The same reload as refreshPins, so a change to one of them normally belongs in the other.
    return m_home.map()._refreshPinsFromDb();
}

void HomePartHosts::focusMapWebView()
{
    corvanta::focusMapWebView(m_home);
}

QCoro::Task<> HomePartHosts::prepareForSearchAction()
{
    // The same preparation as prepareForAction, but without the map guard: the caller gets nothing
    // to hold, and nothing is restored when the task ends.
    return corvanta::prepareForAction(m_home);
}

void HomePartHosts::onDialogClosed()
{
    corvanta::onDialogClosed(m_home);
}

QCoro::Task<> HomePartHosts::cleanupPhantomRecords()
{
    return m_home.safety().cleanupPhantomRecords();
}

void HomePartHosts::mergePlaceResults(const QString &query, qint64 generation, const QList<MapPin> &gps)
{
    // Returns before the merge is done. The generation goes with the query, so the map part knows
    // which search the places were asked for.
    runDetached(m_home.map().mergePlaceResults(query, generation, gps));
}

void HomePartHosts::showNotice(const QString &text, qint64 durationMs)
{
    m_home.showNotice(text, durationMs);
}

QString HomePartHosts::resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const
{
    return m_home.map().resolveCopyPath(path, scanFrom, rootPath, volumeId);
}

QString HomePartHosts::homeDirectory() const
{
    return corvanta::homeDirectory();
}

std::optional<QString> HomePartHosts::catalogueFilePath() const
{
    return corvanta::catalogueFilePath();
}

bool HomePartHosts::mapInitialized() const
{
    return m_home.map().mapInitialized();
}

void HomePartHosts::showDuplicatesNotice(const QString &text, qint64 durationMs)
{
    m_home.showNotice(text, durationMs);
}

// Bundles what the duplicates review needs as plain callbacks. They capture raw pointers to the
// channel, the thumbnail makers and the controller, not this host, so the bundle must not be used
// after the controller is gone.
DuplicateServices HomePartHosts::duplicateServices()
{
    DuplicateServices out;
    AppChannel *channel = m_home.services().channel;
    // Goes directly to the system trash with the channel read above, whereas HomeMergeHost goes
    // through the safety part.
    out.moveToTrash = [channel](QString path) { return moveToSystemTrash(channel, std::move(path)); };
    ThumbnailMakers *makers = &m_home.map().thumbnails().makers();
    out.quickLookThumbnail
        = [makers](QString path, int size) { return makers->quickLookThumbnail(std::move(path), size); };
    HomeController *home = &m_home;
    out.showNotice = [home](QString text, qint64 durationMs) { home->showNotice(std::move(text), durationMs); };
    // The review does not wait for the file to open and is not told whether it did.
    out.openWithSystem = [](QString path) { runDetached(corvanta::openWithSystem(std::move(path))); };
    // Read once, here: a bundle already handed out keeps this origin, so a later change needs a
    // new bundle.
    out.loopbackOrigin = loopbackOrigin();
    out.images = reviewImagesOf(thumbnailLoader());
    return out;
}

void HomePartHosts::completeFirstScanDone()
{
    m_home.completeFirstScanDone();
}

void HomePartHosts::setDataDir(const QString &path)
{
    m_home.setDataDir(path);
}

void HomePartHosts::setSkipWhatsApp(bool skip)
{
    m_home.volumes().setSkipWhatsApp(skip);
}

bool HomePartHosts::scanning() const
{
    return m_home.volumes().scanning();
}

void HomePartHosts::startRescanAllVolumes()
{
    // The handler ignores the outcome, so the caller cannot tell from this call how the rescan
    // ended.
    runDetached(&m_home, m_home.volumes().rescanAllVolumes(), std::function<void(bool)>([](bool) {}));
}

void HomePartHosts::addStoredFileToCount()
{
    // After the next frame, so the count follows what the screen already shows.
    QTimer::singleShot(0, &m_home, [this] {
        // The home may have been unmounted since the call, so it is asked again. The count is read
        // only now, so calls that queue up each add their own file: three calls at a count of 10
        // lead to 13.
        if (m_home.mounted())
            m_home.setFileCount(m_home.fileCount() + 1);
    });
}

void HomePartHosts::pinReceivedFile(const QString &path, qint64 volumeId)
{
    // Made to look like a creation reported by the drive watch, so a received file takes the same
    // path through the volumes part as one that was copied onto the disk by hand.
    platform::WatchEvent created;
    created.kind = platform::WatchEventKind::created;
    created.path = path;
    runDetached(m_home.volumes().applyWatchedCreateOrDelete(std::move(created), volumeId));
}

void HomePartHosts::closeMainWindow()
{
    m_home.closeMainWindow();
}

QString HomePartHosts::logFilePath() const
{
    return m_home.logFilePath();
}

QCoro::Task<> HomePartHosts::showLogViewer()
{
    return m_home.showLogViewer();
}

QCoro::Task<> HomePartHosts::openLogFolder()
{
    return m_home.openLogFolder();
}

SafetyPart &HomePartHosts::safetyPart()
{
    return m_home.safety();
}

PhoneMediaHost &HomePartHosts::mediaHost()
{
    return m_phoneMediaHost;
}

MergeHost *HomePartHosts::mergeHost()
{
    return &m_mergeHost;
}

bool HomeMergeHost::skipWhatsApp() const
{
    return m_home.volumes().skipWhatsApp();
}

QCoro::Task<bool> HomeMergeHost::moveToSystemTrash(QString path)
{
    return m_home.safety().moveToSystemTrash(std::move(path));
}

QCoro::Task<> HomeMergeHost::refreshTrashNotice()
{
    return m_home.safety().refreshTrashNotice();
}

QCoro::Task<QStringList> HomeMergeHost::listPendingDeletions()
{
    return m_home.safety().listPendingDeletions();
}

void HomeMergeHost::startReadVideoLocations()
{
    runDetached(m_home.volumes().readVideoLocations());
}

QCoro::Task<> HomePartHosts::prepareForPhoneDialog()
{
    return corvanta::prepareForAction(m_home);
}

// Lists the names a volume can go by as an owner: its id and, where it has one, its serial number.
// A volume 3 with serial "AB12" and a volume 4 without one give "3", "AB12", "4". Repeated serials
// are not filtered out.
QCoro::Task<QStringList> HomePartHosts::volumeOwnerIds()
{
    // The shared pointer stays in the coroutine's frame, so the catalogue remains alive while the
    // rows are read.
    std::shared_ptr<CatalogueDatabase> db = catalogueDatabase();
    // As this is a coroutine, the exception reaches the caller when the task is awaited, not at
    // the call. An empty list would instead look like a catalogue without volumes.
    if (!db)
        throw std::runtime_error("catalogue not open");
    QCoro::Task<std::vector<Volume>> reading = selectFrom(*db, db->volumes()).selectAllRows();
    const std::vector<Volume> volumes = co_await std::move(reading);
    QStringList owners;
    for (const Volume &volume : volumes) {
        owners << QString::number(volume.id);
        // A missing serial and an empty one are treated alike: neither adds an entry.
        if (volume.serialNumber && !volume.serialNumber->isEmpty())
            owners << *volume.serialNumber;
    }
    co_return owners;
}

std::optional<QString> HomePartHosts::mountedPath(qint64 volumeId, const QString &relative) const
{
    return m_home.volumes().mountedPath(volumeId, relative);
}

QCoro::Task<bool> HomePartHosts::isVolumeDiskMounted(Volume volume)
{
    // The roots are read at the time of the call, so a disk connected later needs a new question.
    return corvanta::isVolumeDiskMounted(m_home.volumes()._volumeRoots(), std::move(volume));
}

ScanHost *HomePartHosts::importScanHost()
{
    // Never null, as it is the address of the scan host that the volumes part holds.
    return &m_home.volumes().scanHost();
}

QCoro::Task<> HomePartHosts::importFromUsb(QString source)
{
    return m_home.phone().importFromUsb(std::move(source));
}

ThumbnailHost &HomePartHosts::thumbnailHost()
{
    return m_thumbnailHost;
}

QObject *HomeBackupTriggerHost::context()
{
    return &m_home;
}

ScanHost &HomeBackupTriggerHost::scanHost()
{
    return m_home.volumes().scanHost();
}

bool HomeBackupTriggerHost::drivesInitialised() const
{
    return m_home.volumes().drivesInitialised();
}

qint64 HomeBackupTriggerHost::unsafeFileCount() const
{
    return m_home.map().unsafeFileCount();
}

void HomeBackupTriggerHost::showNotice(
    const QString &text, qint64 durationMs, const QString &actionLabel, std::function<void()> action)
{
    m_home.showNotice(text, durationMs, NoticeAction{actionLabel, std::move(action)});
}

QCoro::Task<> HomeBackupTriggerHost::scheduleAutoThumbnails()
{
    // The task is returned here, so the caller can wait for it; the method of the same name in
    // HomePartHosts detaches it.
    return m_home.map().scheduleAutoThumbnails();
}

// Ends the countdown and the retry before asking the current work to cancel, so neither is left to
// start a new round after the request. The last call is only a request: work may still be winding
// down when this returns.
void HomeBackupTriggerHost::stopAutomaticThumbnails()
{
    MapPart &map = m_home.map();
    map.cancelThumbnailCountdown();
    map.stopThumbnailRetry();
    map.requestThumbnailsCancel();
}

bool HomeRepairHost::drivesInitialised() const
{
    return m_home.volumes().drivesInitialised();
}

void HomeRepairHost::leaveUnsafeView()
{
    MapPart &map = m_home.map();
    // The filter goes off before its list is emptied, so it is never on over an empty list in
    // between.
    map.setShowOnlyUnsafe(false);
    map.setUnsafeFiles({});
}

QCoro::Task<> HomeRepairHost::refreshAll()
{
    return m_home.refreshAll();
}

bool HomeThumbnailHost::homeExists() const
{
    return m_home.mounted();
}

void HomeThumbnailHost::redraw(const std::function<void()> &change)
{
    // Unlike notifyChanged, this hands the caller's change to the redraw, so the two stay
    // together.
    m_home.redraw(change);
}

std::shared_ptr<CatalogueDatabase> HomeThumbnailHost::catalogue() const
{
    return m_home.catalogueDatabase();
}

const SettingsStore *HomeThumbnailHost::settings() const
{
    // A bare pointer without ownership, null when there is no settings store. It is good only
    // while the controller keeps that store, so it should be asked for again after a wait and not
    // kept.
    return m_home.settingsStore().get();
}

VolumeRootMap HomeThumbnailHost::volumeRoots() const
{
    return m_home.volumes()._volumeRoots();
}

bool HomeThumbnailHost::phoneSyncActive() const
{
    return m_home.isPhoneSyncActive();
}

bool HomeThumbnailHost::backupRunning() const
{
    return m_home.safety().backupRunning();
}

bool HomeThumbnailHost::mirrorRunning() const
{
    return m_home.safety().mirrorRunning();
}

QCoro::Task<> HomeThumbnailHost::addFileIssue(QString hash, QString name, QString path, QString reason)
{
    // Both are held as shared pointers across the wait, so neither can go away while the issue is
    // being stored. The texts are taken by value for the same reason: they live in this
    // coroutine's frame. If the catalogue or the settings are missing, the issue is dropped
    // without an error.
    const std::shared_ptr<CatalogueDatabase> db = m_home.catalogueDatabase();
    const std::shared_ptr<SettingsStore> settings = m_home.settingsStore();
    if (!db || !settings)
        co_return;
    co_await corvanta::addFileIssue(*settings, *db, hash, name, path, reason);
}

QCoro::Task<> HomeThumbnailHost::refreshPins()
{
    co_await m_home.map()._refreshPinsFromDb();
}

void HomeThumbnailHost::runMapScript(const QString &script)
{
    m_home.map().runMapScript(script);
}

QString HomeThumbnailHost::thumbnailsClearedText() const
{
    // Looked up through the window's context, whereas the notice texts of HomePartHosts come from
    // currentTexts().
    return AppLocalizations::of(m_home.uiContext()).thumbnailsClearedText();
}

} // namespace corvanta
