#include "volumes/scan_host.h"

#include <QTimer>

#include "catalogue/catalogue_database.h"
#include "safety/system_idle.h"
#include "shell/detached.h"
#include "shell/home_controller.h"
#include "shell/log_service.h"
#include "volumes/scan_triggers.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

VolumesScanHost::DialogPresenter &presenter()
{
    static VolumesScanHost::DialogPresenter instance;
    return instance;
}

constexpr qint64 kPinRefreshPeriodMs = 24LL * 3600 * 1000;
constexpr qint64 kRescanPeriodMs = 2LL * 3600 * 1000;

} // namespace

VolumesScanHost::VolumesScanHost(HomeController &home, VolumesPart &part)
    : m_home(home)
    , m_part(part)
{
}

VolumesScanHost::~VolumesScanHost() = default;

void VolumesScanHost::setDialogPresenter(DialogPresenter dialogPresenter)
{
    presenter() = std::move(dialogPresenter);
}

const SqlExecutor &VolumesScanHost::catalogue() const
{
    if (!m_home.catalogueDatabase)
        throw std::runtime_error("catalogo non aperto");
    return *m_home.catalogueDatabase;
}

bool VolumesScanHost::homeExists() const
{
    return m_home.mounted();
}

void VolumesScanHost::requestRedraw()
{
    m_home.redraw([] {});
}

ScanFields VolumesScanHost::fields()
{
    ScanFields f;
    f.scanCancelRequested = &m_part.scanCancelRequested;
    f.startNowRequested = &m_part.startNowRequested;
    f.skipWhatsApp = &m_part.skipWhatsApp;
    f.scanProcessedCount = &m_part.scanProcessedCount;
    f.scanAddedCount = &m_part.scanAddedCount;
    f.fileCount = &m_home.fileCount;
    f.scanCurrentFolder = &m_part.scanCurrentFolder;
    f.scanVolumeLabel = &m_part.scanVolumeLabel;
    f.pauseText = &m_part.pauseText;
    f.scanning = &m_part.scanning;
    f.lastScanEndedAt = &m_part.lastScanEndedAt;
    f.lastQuickRefreshAt = &m_part.lastQuickRefreshAt;
    return f;
}

VolumeRootMap VolumesScanHost::volumeRoots() const
{
    return m_part._volumeRoots;
}

QStringList VolumesScanHost::mirrorRawFolders() const
{
    return m_home.safety().mirrorRawFolders.values();
}

bool VolumesScanHost::phoneActive() const
{
    return m_home.isPhoneSyncActive();
}

QCoro::Task<bool> VolumesScanHost::isSystemIdle(int minutes)
{
    return corvanta::isSystemIdle(minutes);
}

void VolumesScanHost::postponeScan(qint64 volumeId, const QString &scanRoot)
{
    m_retryTimers.remove_if([](const Timer &timer) { return !timer.isActive(); });
    Timer &timer = m_retryTimers.emplace_back();
    timer.startSingleShot(kPostponedScanDelayMs,
                          [this, volumeId, scanRoot] { runDetached(retryPostponedScan(*this, volumeId, scanRoot)); });
}

void VolumesScanHost::refreshPinsInBackground()
{
    if (homeExists())
        runDetached(m_home.map()._refreshPinsFromDb());
}

QCoro::Task<> VolumesScanHost::refreshOrphanNotice()
{
    return m_home.safety().refreshOrphanNotice();
}

void VolumesScanHost::showScanEndDialog(ScanEndDialog dialog)
{
    log(QStringLiteral("[Scan] %1").arg(dialog.title));
    if (!presenter())
        return;
    QPointer<QObject> context = m_home.uiContext;
    // After the current frame, as a dialog opened from a finished job.
    QTimer::singleShot(0, &m_home, [context, dialog = std::move(dialog)] {
        if (presenter())
            presenter()(context.data(), dialog);
    });
}

bool VolumesScanHost::backupRunning() const
{
    return m_home.safety().backupRunning;
}

bool VolumesScanHost::mirrorRunning() const
{
    return m_home.safety().mirrorRunning;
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
    return m_home.map()._refreshPinsFromDb();
}

void VolumesScanHost::checkBackupWarningsInBackground()
{
    if (homeExists())
        runDetached(m_home.safety().checkBackupWarnings());
}

void VolumesScanHost::startPeriodicTimers()
{
    m_pinTimer.startPeriodic(kPinRefreshPeriodMs, [this] {
        if (homeExists())
            runDetached(m_home.map()._refreshPinsFromDb());
    });
    m_rescanTimer.startPeriodic(kRescanPeriodMs, [this] { runDetached(m_part.periodicRescan()); });
}

} // namespace corvanta
