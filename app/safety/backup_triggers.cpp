/*
 * Takes volumes from a shared countdown to their automatic backup. When the countdown ends, each
 * volume gets a flow, after a wait if a scan is running. A flow may wait for an idle computer and
 * rescan the disk, then applies pending deletions, backs up and schedules thumbnails. An entry in
 * m_flows marks a volume as taken, so startBackupCountdown alters that flow instead of counting
 * down again. Work after a wait checks homeExists before it goes on, because the home may have
 * closed meanwhile.
 */
#include <QFuture>

#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "safety/backup_host.h"
#include "safety/backup_trigger_host.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "volumes/scan_triggers.h"

namespace corvanta {

namespace {

constexpr int kCountdownSeconds = 5;
// Half an hour, counted from one start time over both the wait for the main scan and a flow's own
// wait for the scan slot.
constexpr qint64 kMainScanWaitMs = 1'800'000;
constexpr qint64 kMainScanLogEveryMs = 30'000;
// Equals 128 × 1024³ bytes; a disk of exactly this size already waits for an idle computer.
constexpr qint64 kBigDiskBytes = 137'438'953'472LL;
constexpr int kIdleMinutes = 5;
constexpr qint64 kIdleAskEveryMs = 60'000;
constexpr qint64 kIdleNoticeMs = 6'000;
constexpr qint64 kRescanAfterMs = 3'600'000;

QCoro::Task<std::optional<Volume>> readVolume(const std::shared_ptr<CatalogueDatabase> &db, qint64 volumeId)
{
    if (!db)
        co_return std::nullopt;
    SelectStatement<VolumesTable> select = selectFrom(*db, db->volumes());
    select.addCondition(whereVolumeId(volumeId));
    QCoro::Task<std::optional<Volume>> reading = select.selectFirstRecordOrNull();
    const std::optional<Volume> row = co_await std::move(reading);
    co_return row;
}

} // namespace

// One volume from the end of its countdown to the end of its automatic backup.
struct SafetyPart::BackupFlow {
    // Used for the countdown that follows this flow; the running flow scans with the root in its
    // HeldVolume.
    QString scanRoot;
    bool waitingForIdle = false;
    // Set by the notice's button and read by the idle loop.
    bool startNow = false;
    // The disk came back while this flow was ending: it gets its own countdown afterwards.
    bool again = false;
    // Wakes the idle wait before its next question.
    std::shared_ptr<Completer> wake;
    std::function<void()> showIdleNotice;
};

void SafetyPart::startBackupCountdown(qint64 volumeId, QString scanRoot, qint64 type)
{
    Q_UNUSED(type)
    if (const std::shared_ptr<BackupFlow> flow = m_flows.value(volumeId)) {
        // Held by its flow; a disk waiting for an idle computer offers its start again,
        // and a disk plugged back while its flow ends gets a run after that one.
        if (flow->waitingForIdle && flow->showIdleNotice) {
            flow->showIdleNotice();
        } else {
            flow->again = true;
            flow->scanRoot = scanRoot;
        }
        return;
    }
    // A volume announced twice during the countdown keeps one entry, with the newest root.
    bool held = false;
    for (HeldVolume &volume : m_countdownVolumes) {
        if (volume.id == volumeId) {
            volume.scanRoot = scanRoot;
            held = true;
        }
    }
    if (!held)
        m_countdownVolumes.append({volumeId, scanRoot});

    // Every new announcement restarts the full five seconds for all volumes collected so far, so
    // they start together.
    backupCountdownTimer.stop();
    applyChange(host, [this] {
        m_backupCountdownActive = true;
        m_backupCountdown = kCountdownSeconds;
        m_staleBackupWarning.reset();
    });
    backupCountdownTimer.startPeriodic(1'000, [this] { countdownTick(); });
}

QList<qint64> SafetyPart::heldBackupVolumes() const
{
    QList<qint64> ids;
    for (const HeldVolume &volume : m_countdownVolumes)
        ids << volume.id;
    for (auto it = m_flows.cbegin(); it != m_flows.cend(); ++it)
        ids << it.key();
    return ids;
}

void SafetyPart::countdownTick()
{
    if (!host.homeExists()) {
        backupCountdownTimer.stop();
        return;
    }
    // From 5, four ticks bring the number down to 1 and the fifth starts the work, five seconds
    // after the last announcement.
    if (m_backupCountdown > 1) {
        applyChange(host, [this] { --m_backupCountdown; });
        return;
    }
    backupCountdownTimer.stop();
    // The list is emptied before any work starts, so a later countdown collects its volumes
    // afresh.
    const QList<HeldVolume> volumes = std::exchange(m_countdownVolumes, {});
    if (!triggerHost().scanHost().progress().scanning()) {
        const qint64 now = clock().monotonicMs();
        for (const HeldVolume &volume : volumes)
            startFlow(volume, now);
        return;
    }
    log(QStringLiteral("[Backup] Scan principale in corso — attendo fine prima di avviare backup"));
    hideBackupCountdown();
    // These entries only reserve the volumes during the wait, so that no second countdown opens
    // for them; startFlow puts the real flows in their place.
    for (const HeldVolume &volume : volumes) {
        auto flow = std::make_shared<BackupFlow>();
        flow->scanRoot = volume.scanRoot;
        m_flows.insert(volume.id, flow);
    }
    runDetached(waitForMainScan(volumes));
}

// When flows start directly from the last tick, the timer has stopped but the banner is still up;
// each flow takes it down through this method.
void SafetyPart::hideBannerUnlessCounting()
{
    // The banner belongs to a countdown still ticking for another disk.
    if (!backupCountdownTimer.isActive() && m_backupCountdownActive)
        hideBackupCountdown();
}

QCoro::Task<> SafetyPart::waitForMainScan(QList<HeldVolume> volumes)
{
    const qint64 started = clock().monotonicMs();
    // Frees the reserved volumes on every way out, a stop or an exception included.
    struct Release {
        SafetyPart *part;
        QList<HeldVolume> volumes;
        ~Release()
        {
            for (const HeldVolume &volume : volumes)
                part->m_flows.remove(volume.id);
        }
    } release{this, volumes};

    qint64 waitedSeconds = 0;
    Timer progressLine;
    progressLine.startPeriodic(kMainScanLogEveryMs, [&waitedSeconds] {
        waitedSeconds += kMainScanLogEveryMs / 1000;
        // With steps of 30 the lines run from 30 to 1770; at 1800 the wait itself is over.
        if (waitedSeconds < kMainScanWaitMs / 1000)
            log(QStringLiteral("[Backup] Scan in corso, attendo ancora... (%1s / 1800s)").arg(waitedSeconds));
    });
    QCoro::Task<ScanClaimWait> waiting = ScanRunClaim::claimWhenFree(triggerHost().scanHost(), kMainScanWaitMs);
    ScanClaimWait turn = co_await std::move(waiting);
    progressLine.stop();
    // Only the turn was wanted: each flow takes its own for its rescan.
    turn.claim.reset();
    // Any other end of the wait goes on to the backups.
    if (turn.end == ScanWaitEnd::Stopped || !host.homeExists())
        co_return;
    const qint64 waited = (clock().monotonicMs() - started) / 1000;
    log(QStringLiteral("[Backup] Scan principale terminata (atteso %1s) — avvio backup").arg(waited));
    for (const HeldVolume &volume : volumes)
        m_flows.remove(volume.id);
    // Without this the guard would remove the entries that startFlow is about to insert under the
    // same ids.
    release.volumes.clear();
    // The start of the wait is passed on, not the present time: after 10 minutes spent here a flow
    // has 20 left for its own scan slot.
    for (const HeldVolume &volume : volumes)
        startFlow(volume, started);
}

void SafetyPart::startFlow(const HeldVolume &volume, qint64 budgetStartMs)
{
    auto flow = std::make_shared<BackupFlow>();
    flow->scanRoot = volume.scanRoot;
    // Entered before the coroutine starts, because runBackupFlow looks its flow up by id.
    m_flows.insert(volume.id, flow);
    runDetached(runBackupFlow(volume, budgetStartMs));
}

// Skips the countdown and, unlike startFlow, finishes only when the whole flow has finished. A
// volume that already has a flow is left to it.
QCoro::Task<> SafetyPart::onBackupVolumeConnected(qint64 volumeId, QString scanRoot)
{
    if (m_flows.contains(volumeId))
        co_return;
    auto flow = std::make_shared<BackupFlow>();
    flow->scanRoot = scanRoot;
    m_flows.insert(volumeId, flow);
    QCoro::Task<> running = runBackupFlow({volumeId, scanRoot}, clock().monotonicMs());
    co_await std::move(running);
}

QCoro::Task<> SafetyPart::runBackupFlow(HeldVolume volume, qint64 budgetStartMs)
{
    const qint64 volumeId = volume.id;
    std::shared_ptr<BackupFlow> flow = m_flows.value(volumeId);
    if (!flow) {
        flow = std::make_shared<BackupFlow>();
        m_flows.insert(volumeId, flow);
    }
    struct Release {
        SafetyPart *part;
        qint64 id;
        std::shared_ptr<BackupFlow> flow;
        ~Release()
        {
            // The entry goes only if it is still this flow, since another may have taken its
            // place. It must go before the countdown below, which would otherwise find the flow
            // and merely set again once more.
            if (part->m_flows.value(id) == flow)
                part->m_flows.remove(id);
            if (flow->again && part->host.homeExists())
                part->startBackupCountdown(id, flow->scanRoot, 0);
        }
    } release{this, volumeId, flow};
    BackupHost &backup = backupHost();
    BackupTriggerHost &trigger = triggerHost();

    // 1. The row; one that cannot be found counts as size 0 and never scanned.
    QCoro::Task<std::optional<Volume>> reading = readVolume(host.catalogueDatabase(), volumeId);
    const std::optional<Volume> row = co_await std::move(reading);

    // 2. A big disk waits for an idle computer, or for its "Avvia subito".
    if (row && row->totalSize.value_or(0) >= kBigDiskBytes) {
        hideBannerUnlessCounting();
        const QString label = row->label;
        // The flow owns this function, so a strong pointer inside it would keep the flow alive
        // through itself. A button pressed after the flow has ended finds nothing to lock and does
        // nothing.
        std::weak_ptr<BackupFlow> weak = flow;
        flow->showIdleNotice = [&trigger, label, weak] {
            trigger.showNotice(QStringLiteral("Il backup su \"%1\" partirà quando il PC è inattivo").arg(label),
                kIdleNoticeMs, QStringLiteral("Avvia subito"), [weak] {
                    if (const std::shared_ptr<BackupFlow> f = weak.lock()) {
                        f->startNow = true;
                        if (f->wake)
                            f->wake->complete();
                    }
                });
        };
        if (host.homeExists())
            flow->showIdleNotice();
        flow->startNow = false;
        flow->waitingForIdle = true;
        while (!flow->startNow) {
            QCoro::Task<bool> asking = backup.isSystemIdle(kIdleMinutes);
            const bool idle = co_await std::move(asking);
            // The button may be pressed while the question is under way; wake is null then and
            // cannot interrupt anything, so startNow is tested again here.
            if (idle || flow->startNow || !host.homeExists())
                break;
            flow->wake = std::make_shared<Completer>();
            Timer pause;
            // The timer and the button complete the same completer, so whichever comes first ends
            // the pause.
            pause.startSingleShot(kIdleAskEveryMs, [wake = flow->wake] { wake->complete(); });
            QFuture<void> woken = flow->wake->future();
            co_await woken;
            flow->wake.reset();
            if (!host.homeExists())
                break;
        }
        // From here a disk that is announced again sets again, instead of showing the notice once
        // more.
        flow->waitingForIdle = false;
        flow->startNow = false;
        flow->showIdleNotice = nullptr;
        if (!host.homeExists())
            co_return;
    }

    // 3. A rescan when the catalogue's picture of the disk is an hour old or older.
    const qint64 nowEpoch = clock().epochMs();
    const std::optional<qint64> lastScanned = row ? row->lastScanned : std::nullopt;
    // A scan 59 minutes old is good enough; one exactly 60 minutes old, or none at all, leads to a
    // rescan.
    if (!lastScanned || nowEpoch - *lastScanned >= kRescanAfterMs) {
        hideBannerUnlessCounting();
        // The idle wait counts too: with 25 minutes gone, 5 remain for the scan slot, and after 30
        // the rescan is left out.
        const qint64 budgetLeft = kMainScanWaitMs - (clock().monotonicMs() - budgetStartMs);
        if (budgetLeft > 0) {
            ScanHost &scans = trigger.scanHost();
            QCoro::Task<ScanClaimWait> waiting = ScanRunClaim::claimWhenFree(scans, budgetLeft);
            ScanClaimWait turn = co_await std::move(waiting);
            if (turn.end == ScanWaitEnd::Stopped)
                co_return;
            if (turn.claim) {
                QCoro::Task<> scan = scans.runScan(volumeId, volume.scanRoot, ScanFlags{false, true, true});
                co_await std::move(scan);
                if (!host.homeExists())
                    co_return;
                // Read before the claim is released, while the slot still belongs to this scan.
                const bool stopped = scans.progress().scanCancelRequested();
                turn.claim->release();
                QCoro::Task<> pins = backup.refreshPins();
                co_await std::move(pins);
                // Detached, so the backup does not wait for the check.
                runDetached(checkBackupWarnings());
                // A stop during its own rescan also ends what waited for it.
                if (stopped)
                    co_return;
            }
        }
        // Otherwise the budget went on waiting: no scan beside another, straight to the backup.
    } else {
        log(QStringLiteral("[Backup] Volume già scansionato %1min fa — skip doppia scan, solo backup")
                .arg((nowEpoch - *lastScanned) / 60'000));
        hideBannerUnlessCounting();
    }

    // 4. Pending deletions, the backup, thumbnails.
    if (!host.homeExists())
        co_return;
    QCoro::Task<> deletions = applyPendingDeletions(volumeId);
    co_await std::move(deletions);
    // The row is read again because the waits and the rescan may have taken long, and the backup
    // path may have changed since step 1.
    QCoro::Task<std::optional<Volume>> rereading = readVolume(host.catalogueDatabase(), volumeId);
    const std::optional<Volume> current = co_await std::move(rereading);
    if (!host.homeExists())
        co_return;
    if (current && current->backupPath && !backupActiveFor(volumeId)) {
        QCoro::Task<> run = backupToVolume(volumeId, *current->backupPath, false, true, true);
        co_await std::move(run);
        if (host.homeExists()) {
            QCoro::Task<> pins = backup.refreshPins();
            co_await std::move(pins);
        }
    }
    // Also reached when the volume had no backup path or a backup of it was already active.
    if (host.homeExists())
        runDetached(trigger.scheduleAutoThumbnails());
}

} // namespace corvanta
