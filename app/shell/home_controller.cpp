/*
 * Owns the subsystem parts and runs the home screen's life from construction to disposal. The
 * constructor builds the parts, start arms the timers that launch the startup sequence, the scan
 * and the file count, and dispose stops them and asks running work to cancel. Asynchronous work
 * goes through startWork, which keeps a shared count of what is unfinished. Setters make their
 * changes inside redraw. Start and dispose each act once, and the destructor disposes if nobody
 * has.
 */
#include "shell/home_controller.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "platform/desktop_services.h"
#include "search/duplicate_finder.h"
#include "shell/safety_backup_host.h"
#include "shell/window_setup.h"

namespace corvanta {
namespace {

constexpr qint64 kPhoneSyncWindowMs = 15'000;

// Wraps a task so that the count drops when it ends, also by an exception, since the decrement
// sits in a destructor. The shared pointer keeps the counter alive for a task that outlasts the
// controller.
QCoro::Task<> counted(std::shared_ptr<int> count, QCoro::Task<> task)
{
    struct Done {
        std::shared_ptr<int> count;
        ~Done() { --*count; }
    } done{std::move(count)};
    co_await std::move(task);
}

// A factory may be absent or may return null; either way the standard part is built, so the result
// is never null.
template<typename Part, typename Host>
std::unique_ptr<Part> makePart(const std::function<std::unique_ptr<Part>(Host &)> &factory, Host &host)
{
    if (factory) {
        if (auto part = factory(host))
            return part;
    }
    return std::make_unique<Part>(host);
}

} // namespace

HomeController::HomeController(
    HostServices services, std::shared_ptr<ShellPrompts> prompts, HomeParts parts, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_prompts(std::move(prompts))
    , m_hosts(std::make_unique<HomePartHosts>(*this))
{
    // The parts are made in sequence and each gets the hosts, which lead back to this controller.
    // A part's constructor must not reach for a part made further down, because that one does not
    // exist yet.
    m_volumes = makePart<VolumesPart, VolumesHost>(parts.volumes, *m_hosts);
    m_safety = makePart<SafetyPart, SafetyHost>(parts.safety, *m_hosts);
    // The safety part takes these three hosts after construction, so they must follow the line
    // that makes it.
    m_safety->setBackupHost(std::make_unique<SafetyBackupHost>(*this));
    m_safety->setTriggerHost(std::make_unique<HomeBackupTriggerHost>(*this));
    m_safety->setRepairHost(std::make_unique<HomeRepairHost>(*this));
    m_phone = makePart<PhonePart, PhoneHost>(parts.phone, *m_hosts);
    m_map = makePart<MapPart, MapHost>(parts.map, *m_hosts);
    m_search = makePart<SearchPart, SearchHost>(parts.search, *m_hosts);
    m_dialogs = makePart<DialogsPart, DialogsHost>(parts.dialogs, *m_hosts);
    m_duplicates = std::make_unique<DuplicateFinder>(static_cast<DuplicatesHost &>(*m_hosts));
    // Made last and given the controller itself, so all the other parts are there for it to use.
    m_catalogue = makePart<StartupCatalogue, HomeController>(parts.catalogue, *this);
}

HomeController::~HomeController()
{
    // After the event loop the host's services may be gone: only our own state.
    m_services = HostServices{};
    // Does nothing when dispose has already been called.
    dispose();
}

void HomeController::start()
{
    // A second call would otherwise restart the timers and launch the startup work again.
    if (m_started)
        return;
    m_started = true;
    m_mounted = true;

    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
    if (m_services.windowControl)
        m_services.windowControl->setTitle(QString::fromLatin1(kWindowTitle));
    m_startupHintTimer.startPeriodic(7'000, [this] { toggleStartupHint(); });
    // "After the first frame": once the event loop runs, also when the window
    // stays hidden after a login launch and paints nothing.
    m_firstFrameTimer.startSingleShot(0, [this] { startWork(runStartupSequence()); });
    // Counted from start, not from the end of the startup sequence; the timer itself does not wait
    // for that.
    m_startupScanTimer.startSingleShot(4'000, [this] { startWork(runStartupScan()); });
    m_fileCountTimer.startPeriodic(10'000, [this] { startWork(refreshFileCount()); });
}

void HomeController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // Delayed tasks test this flag before they begin, so none starts from here on.
    m_mounted = false;

    m_trayListening = false;
    if (m_services.windowControl)
        m_services.windowControl->removeListener(this);
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);

    m_updateTimer.stop();
    m_startupHintTimer.stop();
    // These only ask for cancellation; nothing here waits for the scan or the backup to end.
    volumes().requestScanCancel();
    safety().requestBackupCancel();
    map().stopThumbnailTimers();
    // The close is started, not awaited, so it may still be under way when dispose returns.
    if (catalogue().isOpen())
        startWork(catalogue().close());

    m_firstFrameTimer.stop();
    m_startupScanTimer.stop();
    m_fileCountTimer.stop();
    m_driveCheckTimer.stop();
    m_initialiseDrivesTimer.stop();
    m_delayed.clear();
}

bool HomeController::eventFilter(QObject *watched, QEvent *event)
{
    // Observed once per key press, where it reaches the window; never consumed, so
    // dialogs and menus still close on Escape.
    if (event->type() == QEvent::KeyPress && watched && watched->isWindowType())
        handleEscapeKey(*static_cast<QKeyEvent *>(event));
    return false;
}

bool HomeController::handleEscapeKey(const QKeyEvent &event)
{
    // Auto-repeat is ignored so that holding Escape counts once; otherwise the first event would
    // cancel geotagging and the repeats would go on to cancel a scan or backup.
    if (event.type() != QEvent::KeyPress || event.key() != Qt::Key_Escape || event.isAutoRepeat())
        return false;
    // Geotagging comes first and alone: one Escape ends it and leaves a scan or backup running,
    // and a second press reaches those.
    if (map().geotagActive()) {
        map().cancelGeotag();
        return true;
    }
    if (volumes().scanning())
        volumes().requestScanCancel();
    // Also a run still waiting for the phone, the lock or its mirror.
    if (safety().backupRunning() || safety().backupRunLock().busy())
        safety().requestBackupCancel();
    // True means the key was Escape and was handled here, even if nothing was running to cancel.
    return true;
}

bool HomeController::isPhoneSyncActive() const
{
    const std::optional<qint64> at = m_phone->lastPhoneActivityAt();
    // Activity at 100'000 ms counts as active up to 114'999 and no longer at 115'000. The activity
    // time must come from the same monotonic clock for the difference to mean anything.
    return at.has_value() && clock().monotonicMs() - *at < kPhoneSyncWindowMs;
}

void HomeController::completeFirstScanDone()
{
    // Completed and then dropped, so repeated calls are harmless.
    if (m_firstScanDone) {
        m_firstScanDone->complete();
        m_firstScanDone.reset();
    }
}

void HomeController::setCatalogue(std::shared_ptr<CatalogueDatabase> database)
{
    // The settings store stays as it is; use the other overload to change both.
    redraw([&] { m_catalogueDatabase = std::move(database); });
}

void HomeController::setCatalogue(std::shared_ptr<CatalogueDatabase> database, std::shared_ptr<SettingsStore> settings)
{
    // Both are replaced within one redraw, so the new database is not shown with the old settings.
    redraw([&] {
        m_catalogueDatabase = std::move(database);
        m_settingsStore = std::move(settings);
    });
}

void HomeController::setDataDir(const QString &path)
{
    redraw([&] { m_dataDir = path; });
}

void HomeController::setFileCount(qint64 count)
{
    redraw([&] { m_fileCount = count; });
}

void HomeController::setTotals(const HomeTotals &totals)
{
    redraw([&] { m_totals = totals; });
}

void HomeController::selectFile(const QString &fingerprint)
{
    redraw([&] { m_selectedFileIds.insert(fingerprint); });
}

void HomeController::toggleFileSelection(const QString &fingerprint)
{
    redraw([&] {
        // Removal reports whether the file was selected; if it was not, the file is added instead.
        if (!m_selectedFileIds.remove(fingerprint))
            m_selectedFileIds.insert(fingerprint);
    });
}

void HomeController::setFileSelection(QSet<QString> fingerprints)
{
    redraw([&] { m_selectedFileIds = std::move(fingerprints); });
}

void HomeController::clearFileSelection()
{
    redraw([&] { m_selectedFileIds.clear(); });
}

bool HomeController::noteDisplayPinsState(const QString &stateText)
{
    // True only when the text differs from the last one noted: after A, another A gives false,
    // then B gives true, and a return to A gives true again.
    if (m_lastDisplayPinsLog == stateText)
        return false;
    m_lastDisplayPinsLog = stateText;
    return true;
}

void HomeController::setStartupCompleteForTesting(bool complete)
{
    redraw([&] { m_startupComplete = complete; });
}

void HomeController::restartStartupHintsForTesting()
{
    redraw([&] { m_startupComplete = false; });
    m_startupHintTimer.startPeriodic(7'000, [this] { toggleStartupHint(); });
}

void HomeController::afterDelay(qint64 ms, std::function<QCoro::Task<>()> task)
{
    // A handful per run; kept until disposal, which cancels those still pending.
    auto timer = std::make_shared<Timer>();
    m_delayed.append(timer);
    // The function is called when the timer fires, so a task whose timer is dropped earlier never
    // begins.
    timer->startSingleShot(ms, [this, task = std::move(task)] {
        if (m_mounted)
            startWork(task());
    });
}

void HomeController::startWork(QCoro::Task<> task)
{
    // Counted before the task's first step, which may end it at once.
    ++*m_startedWork;
    // The wrapper takes back the increment above when the task ends; the two must stay paired or
    // the count would drift.
    runDetached(counted(m_startedWork, std::move(task)));
}

} // namespace corvanta
