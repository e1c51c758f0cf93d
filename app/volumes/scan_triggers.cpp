#include "volumes/scan_triggers.h"

#include "catalogue/query.h"
#include "core/log_service.h"
#include "platform/clock.h"

namespace corvanta {
namespace {

struct TriggerVolume {
    qint64 id = 0;
    QString label;
    std::optional<QString> scanFrom;
};

QCoro::Task<std::vector<TriggerVolume>> selectVolumes(const SqlExecutor &catalogue, const QString &where)
{
    const auto rows = co_await selectRows(customSelect(
        catalogue, QStringLiteral("SELECT id, label, scan_from FROM volumes WHERE %1 ORDER BY id").arg(where)));
    std::vector<TriggerVolume> volumes;
    for (const ResultRow &row : rows)
        volumes.push_back({readColumn<qint64>(row, QStringLiteral("id")), readOptionalColumn<QString>(row, QStringLiteral("label")).value_or(QString()),
                           readOptionalColumn<QString>(row, QStringLiteral("scan_from"))});
    co_return volumes;
}

} // namespace

std::unique_ptr<ScanRunClaim> ScanRunClaim::tryClaim(ScanHost &host)
{
    ScanProgress &progress = host.progress();
    if (progress.scanning())
        return nullptr;
    progress.markStarted();
    return std::unique_ptr<ScanRunClaim>(new ScanRunClaim(host));
}

ScanRunClaim::~ScanRunClaim()
{
    release();
}

void ScanRunClaim::release()
{
    if (!m_host)
        return;
    ScanHost &host = *m_host;
    m_host = nullptr;
    host.progress().markEnded(clock().monotonicMs());
}

QCoro::Task<> quickRefresh(ScanHost &host)
{
    ScanProgress &progress = host.progress();
    if (!host.homeExists() || !host.catalogueUsable() || progress.scanning() || host.backupRunning() || host.mirrorRunning())
        co_return;
    if (host.phoneActive())
        co_return;
    const qint64 now = clock().monotonicMs();
    if (progress.lastQuickRefreshAt() && now - *progress.lastQuickRefreshAt() < kQuickRefreshEveryMs)
        co_return;
    progress.noteQuickRefresh(now);
    log(QStringLiteral("[AggiornamentoVeloce] finestra tornata in primo piano — controllo file nuovi"));

    const std::vector<TriggerVolume> volumes = co_await selectVolumes(host.catalogue(), kArchiveToWatch);
    if (!host.homeExists())
        co_return;
    std::unique_ptr<ScanRunClaim> claim = ScanRunClaim::tryClaim(host);
    if (!claim)
        co_return; // another trigger started a scan while the volumes were read
    for (const TriggerVolume &volume : volumes) {
        if (progress.scanCancelRequested())
            break;
        const std::optional<QString> folder = host.mountedPath(volume.id, *volume.scanFrom);
        if (!folder) {
            log(QStringLiteral("[AggiornamentoVeloce] \"%1\" non collegato — saltato").arg(volume.label));
            continue;
        }
        co_await host.runScan(volume.id, *folder, ScanFlags{false, true, true});
    }
    if (!host.homeExists())
        co_return;
    claim->release();
    co_await host.refreshPins();
    host.checkBackupWarningsInBackground();
    log(QStringLiteral("[AggiornamentoVeloce] completato"));
}

QCoro::Task<bool> rescanAllVolumes(ScanHost &host)
{
    if (!host.catalogueUsable())
        co_return false;
    std::unique_ptr<ScanRunClaim> claim = ScanRunClaim::tryClaim(host);
    if (!claim) {
        log(QStringLiteral("[Scan] Scansione già in corso — nuova scansione completa rifiutata"));
        co_return false;
    }
    const std::vector<TriggerVolume> volumes = co_await selectVolumes(host.catalogue(), QStringLiteral("ignored = 0"));
    for (const TriggerVolume &volume : volumes) {
        if (host.progress().scanCancelRequested())
            break;
        if (!volume.scanFrom)
            continue;
        const std::optional<QString> folder = host.mountedPath(volume.id, *volume.scanFrom);
        if (folder)
            co_await host.runScan(volume.id, *folder, ScanFlags{true, true, true});
    }
    co_return true;
}

QCoro::Task<> periodicRescan(ScanHost &host)
{
    if (!host.homeExists() || !host.catalogueUsable() || host.progress().scanning() || host.backupRunning())
        co_return;
    const std::vector<TriggerVolume> volumes = co_await selectVolumes(host.catalogue(), QStringLiteral("is_backup = 0 AND ignored = 0"));
    // Claimed like every other trigger, so a quick rescan cannot run beside it.
    std::unique_ptr<ScanRunClaim> claim = ScanRunClaim::tryClaim(host);
    if (!claim)
        co_return;
    for (const TriggerVolume &volume : volumes) {
        if (host.progress().scanCancelRequested())
            break;
        if (!volume.scanFrom)
            continue;
        if (const std::optional<QString> folder = host.mountedPath(volume.id, *volume.scanFrom))
            co_await host.runScan(volume.id, *folder, ScanFlags{});
    }
}

QCoro::Task<> retryPostponedScan(ScanHost &host, qint64 volumeId, QString scanRoot)
{
    if (host.backupRunning() || !host.catalogueUsable())
        co_return;
    std::unique_ptr<ScanRunClaim> claim = ScanRunClaim::tryClaim(host);
    if (!claim)
        co_return;
    co_await host.runScan(volumeId, scanRoot, ScanFlags{});
}

} // namespace corvanta
