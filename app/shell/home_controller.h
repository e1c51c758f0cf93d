#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/completer.h"
#include "dialogs/dialogs_part.h"
#include "map/map_part.h"
#include "phone/phone_part.h"
#include "platform/clock.h"
#include "platform/desktop_services.h"
#include "platform/window_control.h"
#include "safety/safety_part.h"
#include "search/search_part.h"
#include "shell/home_totals.h"
#include "shell/host_services.h"
#include "shell/location_browser.h"
#include "shell/location_browser_state.h"
#include "shell/notice.h"
#include "shell/part_hosts.h"
#include "shell/startup_catalogue.h"
#include "volumes/volumes_part.h"

class QKeyEvent;

namespace corvanta {

class CatalogueDatabase;
class DuplicateFinder;
class PackageDownload;
class SettingsStore;
class UpdateProgressView;
struct UpdateFeed;

// The shell's own dialogs of the start-up; the widget side implements them.
class ShellPrompts {
public:
    virtual ~ShellPrompts() = default;
    // The full-disk-access prompt: true "open settings", false "later", none dismissed.
    virtual QCoro::Task<std::optional<bool>> askFullDiskAccess() = 0;
    // The catalogue cannot be opened or turned out damaged: a visible error with the
    // reason; onClosed, when given, runs as the dialog closes (the program ends there).
    virtual void showStartupError(const QString &reason, std::function<void()> onClosed = {}) = 0;
};

// Which subsystem parts a controller is built with; an empty entry gives the
// standard part. Tests put fixtures in here.
struct HomeParts {
    std::function<std::unique_ptr<VolumesPart>(VolumesHost &)> volumes;
    std::function<std::unique_ptr<SafetyPart>(SafetyHost &)> safety;
    std::function<std::unique_ptr<PhonePart>(PhoneHost &)> phone;
    std::function<std::unique_ptr<MapPart>(MapHost &)> map;
    std::function<std::unique_ptr<SearchPart>(SearchHost &)> search;
    std::function<std::unique_ptr<DialogsPart>(DialogsHost &)> dialogs;
    std::function<std::unique_ptr<StartupCatalogue>(HomeController &)> catalogue;
};

// The hub of App: the state of the home screen and of every feature, its
// timers, the start-up and the menu-bar and window events. Lives until the
// event loop has ended; after dispose() `mounted` is false and every delayed
// step finds it so.
class HomeController final
    : public QObject
    , public WindowListener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeController)
public:
    HomeController(
        HostServices services, std::shared_ptr<ShellPrompts> prompts, HomeParts parts = {}, QObject *parent = nullptr);
    ~HomeController() override;

    VolumesPart &volumes() { return *m_volumes; }
    const VolumesPart &volumes() const { return *m_volumes; }
    SafetyPart &safety() { return *m_safety; }
    PhonePart &phone() { return *m_phone; }
    MapPart &map() { return *m_map; }
    SearchPart &search() { return *m_search; }
    DialogsPart &dialogs() { return *m_dialogs; }
    DuplicateFinder &duplicates() { return *m_duplicates; }
    StartupCatalogue &catalogue() { return *m_catalogue; }
    const HostServices &services() const { return m_services; }

    // Catalogue access and context.
    const std::shared_ptr<CatalogueDatabase> &catalogueDatabase() const { return m_catalogueDatabase; }
    const std::shared_ptr<SettingsStore> &settingsStore() const { return m_settingsStore; } // device "local"
    QObject *uiContext() const { return m_uiContext.data(); }
    const QString &dataDir() const { return m_dataDir; }
    const std::shared_ptr<Completer> &firstScanDone() const { return m_firstScanDone; }

    // Start-up and program state.
    bool startupComplete() const { return m_startupComplete; }
    int startupHintIndex() const { return m_startupHintIndex; }
    const Timer &startupHintTimer() const { return m_startupHintTimer; }
    const Timer &updateTimer() const { return m_updateTimer; }
    bool updateCheckRunning() const { return m_updateCheckRunning; }
    qint64 fileCount() const { return m_fileCount; }

    // Dashboard.
    const HomeTotals &totals() const { return m_totals; }
    qint64 totalFiles() const { return m_totals.totalFiles; }
    qint64 copyCount() const { return m_totals.copyCount; }
    qint64 totalBytes() const { return m_totals.totalBytes; }
    qint64 unsafeBytes() const { return m_totals.unsafeBytes; }
    std::optional<qint64> lastBackupAt() const { return m_totals.lastBackupAt; } // epoch ms

    // Grid, detail panel and location browser.
    const QSet<QString> &selectedFileIds() const { return m_selectedFileIds; }
    const ScrollPosition &gridScroll() const { return m_gridScroll; }
    qreal gridScrollOffset() const { return m_gridScrollOffset; }
    const std::optional<QString> &lastDisplayPinsLog() const { return m_lastDisplayPinsLog; }
    LocationBrowserState &browser() { return m_browser; }
    const LocationBrowserState &browser() const { return m_browser; }
    bool browserOpen() const { return m_browser.browserOpen(); }
    const QList<LocationEntry> &browserPath() const { return m_browser.browserPath(); }
    const QList<BrowserEntry> &browserEntries() const { return m_browser.browserEntries(); }
    bool browserLoading() const { return m_browser.browserLoading(); }
    quint64 browserLoadGeneration() const { return m_browser.browserLoadGeneration(); }
    const QString &browserSortKey() const { return m_browser.browserSortKey(); }
    bool browserSortAscending() const { return m_browser.browserSortAscending(); }
    bool browserOnlyHere() const { return m_browser.browserOnlyHere(); }
    std::optional<qint64> browserCountCache() const { return m_browser.browserCountCache(); }
    std::optional<qint64> browserCountKey() const { return m_browser.browserCountKey(); }
    const ScrollPosition &browserScroll() const { return m_browser.browserScroll(); }

    // The open catalogue and its settings store (none: closed); the first form keeps the store.
    void setCatalogue(std::shared_ptr<CatalogueDatabase> database);
    void setCatalogue(std::shared_ptr<CatalogueDatabase> database, std::shared_ptr<SettingsStore> settings);
    void setDataDir(const QString &path);
    void setFileCount(qint64 count);
    // The five dashboard totals, replaced together.
    void setTotals(const HomeTotals &totals);
    void selectFile(const QString &fingerprint);
    void toggleFileSelection(const QString &fingerprint);
    void setFileSelection(QSet<QString> fingerprints);
    void clearFileSelection();
    // These three are bookkeeping the screen does not draw, so they request no redraw:
    // the home screen names its context on every redraw, and the grid reports its
    // scrolling and the pin log from inside one.
    void setUiContext(QObject *context) { m_uiContext = context; }
    void setGridScroll(qreal offset) { m_gridScroll.offset = offset; }
    void setGridScrollOffset(qreal offset) { m_gridScrollOffset = offset; }
    // Records the display-pins state; false when it is the one recorded last.
    bool noteDisplayPinsState(const QString &stateText);

    // Tests stage the start-up's end, or its hints running again, without running it.
    void setStartupCompleteForTesting(bool complete);
    void restartStartupHintsForTesting();

    bool mounted() const { return m_mounted; }
    // True while work the controller started on its own (the start-up sequence, the
    // start-up scan, the timed steps and what they set going) has not ended. Disposal
    // asks it to stop; the catalogue must stay open until it has.
    bool startedWorkRunning() const { return *m_startedWork > 0; }

    // A change the screen shows: applied, then one redraw while mounted.
    template<typename F>
    void redraw(F &&change)
    {
        change();
        if (m_mounted)
            emit changed();
    }

    // The start hook: escape handler, title, hint timer, start-up sequence after
    // the first frame, start-up scan at 4 s, file count every 10 s.
    void start();
    // The disposal: listeners and key handler off, timers stopped, running jobs
    // asked to stop, catalogue closed (not awaited).
    void dispose();

    bool handleEscapeKey(const QKeyEvent &event);
    // A plain-text notice over the window, one at a time, hidden after durationMs; only while mounted.
    void showNotice(QString text, qint64 durationMs, std::optional<NoticeAction> action = {});
    bool isPhoneSyncActive() const;
    bool hasSelection() const { return !m_selectedFileIds.isEmpty(); }
    void completeFirstScanDone();

    // Start-up sequence and its steps.
    QCoro::Task<> runStartupSequence();
    void finishStartup();
    QCoro::Task<> askEndUserAgreement();
    // Resolves once the agreement step is behind the start-up (accepted, not needed, or
    // the sequence ended before it): nothing may stand in front of the agreement.
    QFuture<void> agreementSettled() { return m_agreementSettled.future(); }
    // The agreement was accepted on an earlier run (its flag file is there).
    bool agreementOnRecord() const;
    QCoro::Task<> checkFullDiskAccess();
    static bool probeFullDiskAccess();
    QCoro::Task<> startDriveWatch();
    // Resolves once the sequence has ended, however it ended.
    QFuture<void> startupSequenceDone() { return m_sequenceDone.future(); }

    // Start-up scan and periodic work.
    QCoro::Task<> runStartupScan();
    // The first-run disk dialog, once the agreement has been answered.
    QCoro::Task<> showWelcomeAfterAgreement();
    QCoro::Task<> notifyFileIssuesDaily();
    QCoro::Task<> refreshFileCount();
    void toggleStartupHint();
    QCoro::Task<> reloadVolumeList();
    // The tools command "volumes": the volume manager, then pins, warnings, volume list.
    QCoro::Task<> refreshAll();

    // Menu bar and window.
    QCoro::Task<> setUpTray();
    void handleTrayEvent(const QString &key);
    void onTrayActivated();
    void hideOnClose();
    void onWindowRegainedFocus();
    void onWindowEvent(WindowEvent event) override;
    void showMainWindow();
    void hideMainWindow();
    void focusMainWindow();
    void closeMainWindow();
    // "Esci": stop requests, at most 5 s for the running jobs, the catalogue
    // closed, then the window destroyed and the program ended with code 0.
    QCoro::Task<> quitApp();
    // The open catalogue turned out damaged: it takes no more writes; the user is told.
    void onCatalogueDamaged(const QString &path, const QString &reason);
    bool trayAvailable() const;

    static QList<TrayMenuItem> trayMenuItems();

    // Update check: the release feed, the offer, the verified package download.
    QCoro::Task<> checkForUpdate(bool manual = false);
    QCoro::Task<> downloadUpdate(std::shared_ptr<const UpdateFeed> feed);
    // The progress dialog's cancel: the transfer ends at once.
    void cancelDownloadPressed();

    // The diagnostic log: its path (empty while the log service has not started),
    // the viewer of its last lines, its folder in the file manager, a copy on the desktop.
    QString logFilePath() const;
    QCoro::Task<> showLogViewer();
    QCoro::Task<> openLogFolder();
    QCoro::Task<> exportLog();

signals:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Runs one step; an error is logged as uncaught and answered false.
    template<typename F>
    QCoro::Task<bool> guardedStep(F step);
    QString elapsedLine(const QString &what) const;
    void scheduleDelayedTasks();
    void afterDelay(qint64 ms, std::function<QCoro::Task<>()> task);
    // Starts a task nobody awaits, counted in `startedWorkRunning`.
    void startWork(QCoro::Task<> task);
    QCoro::Task<> runMigrationChain();
    QCoro::Task<> runSequenceBody();

    std::shared_ptr<CatalogueDatabase> m_catalogueDatabase; // set by the start-up sequence
    std::shared_ptr<SettingsStore> m_settingsStore;
    QPointer<QObject> m_uiContext;
    QString m_dataDir;
    std::shared_ptr<Completer> m_firstScanDone = std::make_shared<Completer>();
    bool m_startupComplete = false;
    int m_startupHintIndex = 0;
    Timer m_startupHintTimer;
    Timer m_updateTimer;
    bool m_updateCheckRunning = false;
    qint64 m_fileCount = 0;
    HomeTotals m_totals;
    QSet<QString> m_selectedFileIds;
    ScrollPosition m_gridScroll;
    qreal m_gridScrollOffset = 0.0;
    std::optional<QString> m_lastDisplayPinsLog;
    LocationBrowserState m_browser{[this] {
        if (m_mounted)
            emit changed();
    }};

    HostServices m_services;
    std::shared_ptr<ShellPrompts> m_prompts;
    std::unique_ptr<HomePartHosts> m_hosts;
    std::unique_ptr<VolumesPart> m_volumes;
    std::unique_ptr<SafetyPart> m_safety;
    std::unique_ptr<PhonePart> m_phone;
    std::unique_ptr<MapPart> m_map;
    std::unique_ptr<SearchPart> m_search;
    std::unique_ptr<DialogsPart> m_dialogs;
    std::unique_ptr<DuplicateFinder> m_duplicates;
    std::unique_ptr<StartupCatalogue> m_catalogue;

    bool m_mounted = false;
    bool m_started = false;
    bool m_disposed = false;
    bool m_quitting = false;
    bool m_trayListening = false;
    qint64 m_stopwatchStart = 0;
    Completer m_sequenceDone;
    Completer m_agreementSettled;

    Timer m_noticeTimer;
    Timer m_firstFrameTimer;
    Timer m_startupScanTimer;
    Timer m_fileCountTimer;
    Timer m_driveCheckTimer;
    Timer m_initialiseDrivesTimer;
    QList<std::shared_ptr<Timer>> m_delayed;
    // Shared with the counted tasks, which may outlive the controller.
    std::shared_ptr<int> m_startedWork = std::make_shared<int>(0);
    std::weak_ptr<PackageDownload> m_packageDownload;
    std::weak_ptr<UpdateProgressView> m_downloadProgress;
};

} // namespace corvanta
