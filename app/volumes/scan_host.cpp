/*
 * Answers the scan's questions and requests by passing them on to a host and a part held by
 * reference, which must stay alive while this object is used. Beyond forwarding, it owns the
 * timers for postponed and periodic work and the process-wide function that shows the end-of-scan
 * dialog. Work that nobody awaits is started through runDetached, while the methods returning a
 * task leave the awaiting to the caller.
 */
#include "volumes/scan_host.h"

#include <QPointer>
#include <QTimer>

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "volumes/scan_triggers.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

// A function-local static is built on first use, so a presenter registered during static
// initialisation finds it ready, whatever order the source files are initialised in. It stays
// empty until one is set.
VolumesScanHost::DialogPresenter &presenter()
{
    static VolumesScanHost::DialogPresenter instance;
    return instance;
}

// 24 × 3600 × 1000 = 86,400,000 ms.
constexpr qint64 kPinRefreshPeriodMs = 24LL * 3600 * 1000;
constexpr qint64 kRescanPeriodMs = 2LL * 3600 * 1000;

} // namespace

VolumesScanHost::VolumesScanHost(VolumesHost &host, VolumesPart &part)
    : m_host(host)
    , m_part(part)
{ }

VolumesScanHost::~VolumesScanHost() = default;

void VolumesScanHost::setDialogPresenter(DialogPresenter dialogPresenter)
{
    presenter() = std::move(dialogPresenter);
}

const SqlExecutor &VolumesScanHost::catalogue() const
{
    // Only an absent database throws. One that exists but is not open is still returned, so a
    // caller needing an open connection asks catalogueUsable first.
    if (!m_host.catalogueDatabase())
        throw std::runtime_error("catalogo non aperto");
    return *m_host.catalogueDatabase();
}

bool VolumesScanHost::catalogueUsable() const
{
    const auto database = m_host.catalogueDatabase();
    return database && database->connectionState() == ConnectionState::Open;
}

bool VolumesScanHost::homeExists() const
{
    return m_host.homeExists();
}

void VolumesScanHost::requestRedraw()
{
    m_host.notifyChanged();
}

ScanProgress &VolumesScanHost::progress()
{
    return m_part.m_progress;
}

bool VolumesScanHost::skipWhatsApp() const
{
    return m_part.skipWhatsApp();
}

void VolumesScanHost::showFileCount(qint64 count)
{
    m_host.showFileCount(count);
}

VolumeRootMap VolumesScanHost::volumeRoots() const
{
    return m_part._volumeRoots();
}

QStringList VolumesScanHost::mirrorRawFolders() const
{
    return m_host.mirrorRawFolders();
}

bool VolumesScanHost::phoneActive() const
{
    return m_host.phoneActive();
}

QCoro::Task<bool> VolumesScanHost::isSystemIdle(int minutes)
{
    return m_host.isSystemIdle(minutes);
}

void VolumesScanHost::postponeScan(qint64 volumeId, const QString &scanRoot)
{
    // Spent timers are swept at the next postponement, not from their own callback, which would
    // destroy a timer while its function runs. The list keeps the remaining timers at their
    // addresses.
    m_retryTimers.remove_if([](const Timer &timer) { return !timer.isActive(); });
    Timer &timer = m_retryTimers.emplace_back();
    // The root is captured by value because the caller's reference may be gone when the timer
    // fires. Each call adds its own timer, so postponing one volume twice gives two retries.
    timer.startSingleShot(kPostponedScanDelayMs,
        [this, volumeId, scanRoot] { runDetached(retryPostponedScan(*this, volumeId, scanRoot)); });
}

void VolumesScanHost::refreshPinsInBackground()
{
    if (homeExists())
        runDetached(m_host.refreshPins());
}

QCoro::Task<bool> VolumesScanHost::recordBackupOrphan(qint64 fileId)
{
    // This is not a coroutine, so with no database the exception leaves this call directly, before
    // a task exists to await.
    return m_host.recordBackupOrphan(catalogue(), fileId);
}

QCoro::Task<> VolumesScanHost::refreshOrphanNotice()
{
    return m_host.refreshOrphanNotice();
}

void VolumesScanHost::showScanEndDialog(ScanEndDialog dialog)
{
    // Logged before the presenter test, so the title is recorded even when no dialog can be shown.
    log(QStringLiteral("[Scan] %1").arg(dialog.title));
    if (!presenter())
        return;
    // Becomes null if the window object is destroyed before the queued call runs; the presenter
    // then receives a null context.
    QPointer<QObject> context = m_host.uiContext();
    // After the current frame, as a dialog opened from a finished job.
    QTimer::singleShot(0, m_host.context(), [context, dialog = std::move(dialog)] {
        // Tested again because the presenter may have been replaced by an empty one since the call
        // was queued.
        if (presenter())
            presenter()(context.data(), dialog);
    });
}

bool VolumesScanHost::backupRunning() const
{
    return m_host.backupRunning();
}

bool VolumesScanHost::mirrorRunning() const
{
    return m_host.mirrorRunning();
}

std::optional<QString> VolumesScanHost::mountedPath(qint64 volumeId, const QString &storedFolder) const
{
    return m_part.mountedPath(volumeId, storedFolder);
}

QCoro::Task<> VolumesScanHost::runScan(qint64 volumeId, QString scanRoot, ScanFlags request)
{
    return m_part.scanVolume(volumeId, std::move(scanRoot), request);
}

QCoro::Task<> VolumesScanHost::refreshPins()
{
    return m_host.refreshPins();
}

QCoro::Task<> VolumesScanHost::refreshNewPins()
{
    return m_host.refreshNewPins();
}

QCoro::Task<> VolumesScanHost::refreshCounts()
{
    return m_host.refreshCounts();
}

QCoro::Task<> VolumesScanHost::refreshChangedPins(QList<qint64> fileIds)
{
    return m_host.refreshChangedPins(std::move(fileIds));
}

void VolumesScanHost::checkBackupWarningsInBackground()
{
    if (homeExists())
        runDetached(m_host.checkBackupWarnings());
}

void VolumesScanHost::startPeriodicTimers()
{
    m_pinTimer.startPeriodic(kPinRefreshPeriodMs, [this] {
        // Asked at each tick, so a home that appears later gets its refresh without restarting the
        // timer.
        if (homeExists())
            runDetached(m_host.refreshPins());
    });
    m_rescanTimer.startPeriodic(kRescanPeriodMs, [this] { runDetached(m_part.periodicRescan()); });
}

} // namespace corvanta
