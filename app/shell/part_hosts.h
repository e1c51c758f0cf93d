/*
 * Adapters through which the parts of the program reach the controller, each seeing just the
 * interface it needs. Every class here stores a reference to the same kind of object, a
 * HomeController, and adds no application state of its own. HomePartHosts answers seven interfaces
 * at once and also owns three smaller hosts, for thumbnails, phone media and the phone merge.
 * Nothing here keeps the controller alive, so it has to outlive these objects and any work started
 * through them. Operations that may take time are declared as QCoro tasks, the others as plain
 * calls.
 */
#pragma once

#include "dialogs/dialogs_host.h"
#include "map/map_host.h"
#include "map/thumbnail_host.h"
#include "phone/merge_host.h"
#include "phone/phone_host.h"
#include "safety/backup_trigger_host.h"
#include "safety/repair_host.h"
#include "safety/safety_host.h"
#include "search/duplicates_host.h"
#include "search/search_host.h"
#include "shell/phone_media_host.h"
#include "volumes/volumes_host.h"

namespace corvanta {

// A forward declaration is enough because the classes below only bind and store a reference; the
// full type is needed where the methods use it.
class HomeController;

// The controller as the thumbnail work sees it.
class HomeThumbnailHost final : public ThumbnailHost {
public:
    // Binds the reference and calls nothing on it, so the host can be built while the controller's
    // own constructor is still running.
    explicit HomeThumbnailHost(HomeController &home)
        : m_home(home)
    { }

    bool homeExists() const override;
    // The function arrives by reference and is guaranteed to exist only during the call; an
    // implementation that defers it must take a copy.
    void redraw(const std::function<void()> &change) override;
    // Shared ownership lets the caller keep the database object alive across a suspension by
    // holding the pointer. The pointer can be empty, so test it before use.
    std::shared_ptr<CatalogueDatabase> catalogue() const override;
    const SettingsStore *settings() const override;
    VolumeRootMap volumeRoots() const override;
    bool phoneSyncActive() const override;
    bool backupRunning() const override;
    bool mirrorRunning() const override;
    // The strings are taken by value on purpose: a coroutine copies such parameters into its
    // frame, whereas a reference could dangle after the first suspension.
    QCoro::Task<> addFileIssue(QString hash, QString name, QString path, QString reason) override;
    QCoro::Task<> refreshPins() override;
    void runMapScript(const QString &script) override;
    QString thumbnailsClearedText() const override;

private:
    // Not owned. The reference cannot be reseated, so a host stays tied to one controller for
    // life.
    HomeController &m_home;
    Q_DISABLE_COPY_MOVE(HomeThumbnailHost)
};

// The controller as the automatic backups, the backup-now control and the warnings see it.
class HomeBackupTriggerHost final : public BackupTriggerHost {
public:
    explicit HomeBackupTriggerHost(HomeController &home)
        : m_home(home)
    { }

    QObject *context() override;
    ScanHost &scanHost() override;
    bool drivesInitialised() const override;
    qint64 unsafeFileCount() const override;
    // The action is passed by value so that it can be kept after the call returns; whatever it
    // captures must then still be valid. The duration is in milliseconds, so 5000 means five
    // seconds.
    void showNotice(
        const QString &text, qint64 durationMs, const QString &actionLabel, std::function<void()> action) override;
    // Returns a task that the caller can await, unlike the function of the same name in
    // HomePartHosts, which returns nothing.
    QCoro::Task<> scheduleAutoThumbnails() override;
    void stopAutomaticThumbnails() override;

private:
    HomeController &m_home;
    Q_DISABLE_COPY_MOVE(HomeBackupTriggerHost)
};

// The controller as make-safe, the copy reconciliation and the orphan rescue see it.
class HomeRepairHost final : public RepairHost {
public:
    explicit HomeRepairHost(HomeController &home)
        : m_home(home)
    { }

    bool drivesInitialised() const override;
    void leaveUnsafeView() override;
    QCoro::Task<> refreshAll() override;

private:
    HomeController &m_home;
    Q_DISABLE_COPY_MOVE(HomeRepairHost)
};

// The controller as each part sees it: one object answering every part's interface,
// so no part needs the controller itself.
// The phone merge's reach into the Trash, the pending deletions and the scan's
// preferences.
class HomeMergeHost final : public MergeHost {
public:
    explicit HomeMergeHost(HomeController &home)
        : m_home(home)
    { }
    bool skipWhatsApp() const override;
    // The outcome comes back as the awaited bool, so a caller must read it before treating the
    // file as moved.
    QCoro::Task<bool> moveToSystemTrash(QString path) override;
    QCoro::Task<> refreshTrashNotice() override;
    QCoro::Task<QStringList> listPendingDeletions() override;
    void startReadVideoLocations() override;

private:
    HomeController &m_home;
    Q_DISABLE_COPY_MOVE(HomeMergeHost)
};

// Where several of these bases declare the same function with the same signature, the single
// override here serves them all, so two parts cannot get different answers to the same question.
class HomePartHosts final
    : public VolumesHost
    , public SafetyHost
    , public MapHost
    , public PhoneHost
    , public SearchHost
    , public DuplicatesHost
    , public DialogsHost {
public:
    explicit HomePartHosts(HomeController &home);

    QObject *context() override;
    bool homeExists() const override;
    void notifyChanged() override;
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override;

    // Volumes.
    QObject *uiContext() const override;
    void showFileCount(qint64 count) override;
    bool phoneActive() const override;
    void showMapWebView() override;
    QCoro::Task<> refreshPins() override;
    QCoro::Task<> refreshNewPins() override;
    QCoro::Task<> refreshCounts() override;
    QCoro::Task<> refreshChangedPins(QList<qint64> fileIds) override;
    QStringList mirrorRawFolders() const override;
    bool backupRunning() const override;
    bool mirrorRunning() const override;
    QCoro::Task<bool> isSystemIdle(int minutes) override;
    // The executor is a reference held by a task: the caller must keep it alive until the task has
    // finished, not just until the call returns.
    QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &catalogue, qint64 fileId) override;
    QCoro::Task<> refreshOrphanNotice() override;
    QCoro::Task<> checkBackupWarnings() override;
    void addWatchedPin(const WatchedPin &pin) override;
    void removePinsAtPath(const QString &path) override;
    void startBackupCountdown(qint64 volumeId, const QString &scanRoot, qint64 type) override;
    void reconcileVolumeCopies(qint64 volumeId) override;
    void scheduleAutoThumbnails() override;
    // Copies of a QFuture share one state, so several callers can wait for the same event, and one
    // that asks after it has finished does not wait at all.
    QFuture<void> firstScanDone() const override;
    QCoro::Task<> refreshAll() override;
    QString uiLanguage() const override;
    void showVolumeNotice(VolumeNotice notice) override;
    QString useForBackupText() const override;
    QCoro::Task<> backupVolumeNow(Volume volume, bool noBusyPause) override;
    QCoro::Task<> backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool silentIfNothing) override;
    QCoro::Task<> applyPendingDeletions(qint64 volumeId) override;
    void clearBackupProgress() override;
    // An empty optional means there is no configuration to show, so test it before reading the
    // value.
    std::optional<DiskDetailsConfig> volumeManagerConfig() override;
    QCoro::Task<> importFromUsb(QString source) override;

    // Safety.
    VolumeRootMap volumeRoots() const override;
    AppChannel *channel() const override;
    QSet<QString> selectedFileIds() const override;
    void clearSelection() override;
    void removePins(const QSet<QString> &hashes) override;
    void removeFileFromLists(const QString &hash) override;
    bool browserOpen() const override;
    QCoro::Task<> loadLocationBrowser() override;
    QCoro::Task<QString> thumbnailPathFor(QString hash) override;
    // The handle exposes no object to work with; its lifetime is what counts. Store it in a named
    // variable, because a result that is ignored is released at once.
    std::shared_ptr<void> markDialogOpen() override;
    // As with markDialogOpen, keep the awaited handle for as long as the action runs.
    QCoro::Task<std::shared_ptr<void>> prepareForAction() override;
    // Two kinds of absence are possible: a key that is not in the hash, and a key whose time is
    // empty. QHash::value() gives an empty optional for both, so use contains() to tell them
    // apart.
    QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt() override;
    void holdWatchedPath(const QString &path, qint64 untilMs) override;

    // Map.
    const VolumesPart &volumes() const override;
    bool textSearchActive() const override;
    // Passing the shared pointer by value lets work that outlasts this call hold on to the
    // database.
    void refreshTotals(std::shared_ptr<const SqlExecutor> db) override;
    void endTextSearch() override;
    QList<MapPin> searchResults() const override;
    QString searchFieldText() const override;
    QCoro::Task<> runSearch(QString text, bool allowPlaceLookup) override;
    qint64 searchGeneration() const override;
    // Empty is distinct from 0: a filter set to 0 still has a value, so test has_value() and not
    // the number.
    std::optional<int> mediaTypeFilter() const override;
    int searchLogLevel() const override;
    void setGeoPlaceLabel(std::optional<QString> label) override;
    void showGeoMergedResults(QList<MapPin> merged) override;
    void closeBrowserOnMapMove() override;
    QCoro::Task<> openWithSystem(QString path) override;
    int thumbnailPort() const override;
    void closeBrowserForMap() override;
    bool resultsOnMap() const override;
    std::optional<QString> geoPlaceLabel() const override;
    void clearSearchForMap() override;
    QCoro::Task<> showSearchOnMap(QString text) override;
    void showActionNotice(
        const QString &text, qint64 durationMs, const QString &actionLabel, std::function<void()> action) override;

    // Search.
    MapPart &mapPart() override;
    void runMapScript(const QString &script) override;
    QCoro::Task<> refreshPinsFromDb() override;
    void focusMapWebView() override;
    QCoro::Task<> prepareForSearchAction() override;
    void onDialogClosed() override;
    QCoro::Task<> cleanupPhantomRecords() override;
    // The generation travels with the query because equal text does not prove an equal search:
    // results sent under generation 7 can be told from a repeat of the same words under generation
    // 8.
    void mergePlaceResults(const QString &query, qint64 generation, const QList<MapPin> &gps) override;
    void showNotice(const QString &text, qint64 durationMs) override;
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const override;
    QString homeDirectory() const override;
    ThumbnailHost &thumbnailHost() override;

    // Duplicates.
    std::optional<QString> catalogueFilePath() const override;
    bool mapInitialized() const override;
    void showDuplicatesNotice(const QString &text, qint64 durationMs) override;
    DuplicateServices duplicateServices() override;

    // Phone.
    void completeFirstScanDone() override;
    void setDataDir(const QString &path) override;
    void setSkipWhatsApp(bool skip) override;
    bool scanning() const override;
    void startRescanAllVolumes() override;
    void addStoredFileToCount() override;
    void pinReceivedFile(const QString &path, qint64 volumeId) override;
    PhoneMediaHost &mediaHost() override;
    // A pointer, unlike mediaHost(), so callers have to allow for null. It is not theirs to
    // delete.
    MergeHost *mergeHost() override;
    QCoro::Task<> prepareForPhoneDialog() override;
    QCoro::Task<QStringList> volumeOwnerIds() override;
    std::optional<QString> mountedPath(qint64 volumeId, const QString &relative) const override;
    QCoro::Task<bool> isVolumeDiskMounted(Volume volume) override;
    ScanHost *importScanHost() override;

    // Dialogs.
    void closeMainWindow() override;
    QString logFilePath() const override;
    QCoro::Task<> showLogViewer() override;
    QCoro::Task<> openLogFolder() override;
    SafetyPart &safetyPart() override;

private:
    // Declared before the three hosts because members are built in declaration order, and each
    // host needs the controller at construction.
    HomeController &m_home;
    HomeThumbnailHost m_thumbnailHost;
    HomePhoneMediaHost m_phoneMediaHost;
    HomeMergeHost m_mergeHost;
    // A copy would hold its own nested hosts at other addresses, while parts may still refer to
    // the first set.
    Q_DISABLE_COPY_MOVE(HomePartHosts)
};

} // namespace corvanta
