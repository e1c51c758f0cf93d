/*
 * Starts volume scans so that one runs at a time. Every trigger takes the single scan slot, the
 * `scanning` state in the host's ScanProgress, through a ScanRunClaim and then has the host scan
 * one volume after another. The claim is a local of the trigger's coroutine, so an early return or
 * an exception frees the slot through the destructor. The triggers give up when the slot is taken;
 * claimWhenFree instead joins a queue in ScanProgress and is resumed later. The loops over volumes
 * look at the stop request before each volume.
 */
#include "volumes/scan_triggers.h"

#include <coroutine>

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

// `where` is pasted into the SQL text, so it must be a fixed condition and never hold user input.
// A NULL label becomes an empty string, while a NULL scan_from stays unset so that the callers can
// tell it apart.
QCoro::Task<std::vector<TriggerVolume>> selectVolumes(const SqlExecutor &catalogue, const QString &where)
{
    const auto rows = co_await selectRows(customSelect(
        catalogue, QStringLiteral("SELECT id, label, scan_from FROM volumes WHERE %1 ORDER BY id").arg(where)));
    std::vector<TriggerVolume> volumes;
    for (const ResultRow &row : rows)
        volumes.push_back({readColumn<qint64>(row, QStringLiteral("id")),
            readOptionalColumn<QString>(row, QStringLiteral("label")).value_or(QString()),
            readOptionalColumn<QString>(row, QStringLiteral("scan_from"))});
    co_return volumes;
}

} // namespace

// No co_await stands between the test and markStarted, so no other coroutine on the same thread
// can take the slot in between. Keep it that way when adding steps.
std::unique_ptr<ScanRunClaim> ScanRunClaim::tryClaim(ScanHost &host)
{
    ScanProgress &progress = host.progress();
    if (progress.scanning())
        return nullptr;
    progress.markStarted();
    return std::unique_ptr<ScanRunClaim>(new ScanRunClaim(host));
}

namespace {

// One waiter of claimWhenFree, shared by its coroutine, its queue entry and its timer.
struct SlotWaitState {
    std::coroutine_handle<> handle;
    ScanClaimWait result;
    ScanProgress::SlotTicket ticket;
    Timer timeout;
    // A grant, a stop and the timeout can each try to end the wait; the first one sets this and
    // the others do nothing.
    bool finished = false;

    // Resumes the waiter from the event loop, never from inside the caller that
    // freed the slot or asked to stop.
    static void finish(
        const std::shared_ptr<SlotWaitState> &state, ScanWaitEnd end, std::unique_ptr<ScanRunClaim> claim)
    {
        // A claim passed in too late is destroyed on this return, and its destructor frees the
        // slot.
        if (state->finished)
            return;
        state->finished = true;
        state->timeout.stop();
        state->result.end = end;
        state->result.claim = std::move(claim);
        // The callback holds the state, which keeps it alive after the queue entry is gone and
        // until the waiter has resumed.
        clock().schedule(0, false, [state] { state->handle.resume(); });
    }
};

struct SlotWaitAwaiter {
    std::shared_ptr<SlotWaitState> state;
    std::function<void(std::shared_ptr<SlotWaitState>)> enqueue;

    // The wait always suspends: claimWhenFree has already dealt with a free slot before it builds
    // the awaiter.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The handle has to be stored before the entry is queued, because finish resumes the
        // coroutine through it.
        state->handle = handle;
        enqueue(state);
    }
    ScanClaimWait await_resume() { return std::move(state->result); }
};

} // namespace

QCoro::Task<ScanClaimWait> ScanRunClaim::claimWhenFree(ScanHost &host, std::optional<qint64> maxWaitMs)
{
    ScanProgress &progress = host.progress();
    // A free slot alone is not enough: with waiters queued, a newcomer that took it would overtake
    // them.
    if (!progress.scanning() && progress.slotWaiterCount() == 0) {
        ScanClaimWait now{tryClaim(host), ScanWaitEnd::Claimed};
        co_return now;
    }
    auto enqueue = [&host, &progress, maxWaitMs](std::shared_ptr<SlotWaitState> state) {
        // The state owns the timer, so a timer callback holding the state strongly would form a
        // cycle.
        std::weak_ptr<SlotWaitState> weak = state;
        // markEnded has already marked the slot started for this waiter.
        // A claim nobody takes frees the slot again for the next waiter.
        auto granted = [&host, weak] {
            // Built directly, because tryClaim would see `scanning` already set and return null.
            std::unique_ptr<ScanRunClaim> claim(new ScanRunClaim(host));
            if (const std::shared_ptr<SlotWaitState> s = weak.lock())
                SlotWaitState::finish(s, ScanWaitEnd::Claimed, std::move(claim));
        };
        auto dropped = [weak] {
            if (const std::shared_ptr<SlotWaitState> s = weak.lock())
                SlotWaitState::finish(s, ScanWaitEnd::Stopped, nullptr);
        };
        // The queue entry keeps the state alive until it is served.
        state->ticket = progress.addSlotWaiter([granted, state] { granted(); }, [dropped, state] { dropped(); });
        if (maxWaitMs) {
            state->timeout.startSingleShot(*maxWaitMs, [weak] {
                const std::shared_ptr<SlotWaitState> s = weak.lock();
                // withdraw returns false once a grant or a stop has taken the entry out of the
                // queue, and then the timeout must not change the outcome.
                if (s && s->ticket.withdraw())
                    SlotWaitState::finish(s, ScanWaitEnd::TimedOut, nullptr);
            });
        }
    };
    SlotWaitAwaiter awaiter{std::make_shared<SlotWaitState>(), std::move(enqueue)};
    ScanClaimWait outcome = co_await awaiter;
    co_return outcome;
}

ScanRunClaim::~ScanRunClaim()
{
    release();
}

void ScanRunClaim::release()
{
    // The host pointer is cleared before markEnded, which may hand the slot straight to the next
    // waiter. A second call, such as the destructor after an explicit release, then does nothing
    // instead of freeing a slot that belongs to someone else.
    if (!m_host)
        return;
    ScanHost &host = *m_host;
    m_host = nullptr;
    host.progress().markEnded(clock().monotonicMs());
}

QCoro::Task<> quickRefresh(ScanHost &host)
{
    ScanProgress &progress = host.progress();
    if (!host.homeExists() || !host.catalogueUsable() || progress.scanning() || host.backupRunning()
        || host.mirrorRunning())
        co_return;
    if (host.phoneActive())
        co_return;
    const qint64 now = clock().monotonicMs();
    // With the last refresh noted at 500,000 ms, a call at 619,999 is turned away and one at
    // 620,000 goes on.
    if (progress.lastQuickRefreshAt() && now - *progress.lastQuickRefreshAt() < kQuickRefreshEveryMs)
        co_return;
    // Noted before the first co_await, so a second call arriving during the query is already
    // turned away. A refresh that then fails to get the slot has still used up its interval.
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
        // scan_from can be read without a test here because kArchiveToWatch selects only rows
        // where it is not NULL; the other loops test it themselves.
        const std::optional<QString> folder = host.mountedPath(volume.id, *volume.scanFrom);
        if (!folder) {
            log(QStringLiteral("[AggiornamentoVeloce] \"%1\" non collegato — saltato").arg(volume.label));
            continue;
        }
        co_await host.runScan(volume.id, *folder, ScanFlags{false, true, true});
    }
    if (!host.homeExists())
        co_return;
    // Freed before the pins are refreshed, so another trigger can claim the slot during that wait.
    // The destructor later finds nothing left to release.
    claim->release();
    co_await host.refreshPins();
    host.checkBackupWarningsInBackground();
    log(QStringLiteral("[AggiornamentoVeloce] completato"));
}

// The slot is claimed before the volumes are read, so a refusal costs no query. True means the
// rescan was accepted, not that it covered everything: it is also returned after a stop request or
// when no volume is mounted.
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

// The `scanning` test only saves a needless query. tryClaim decides, since another scan may have
// started while the volumes were read.
QCoro::Task<> periodicRescan(ScanHost &host)
{
    if (!host.homeExists() || !host.catalogueUsable() || host.progress().scanning() || host.backupRunning())
        co_return;
    const std::vector<TriggerVolume> volumes
        = co_await selectVolumes(host.catalogue(), QStringLiteral("is_backup = 0 AND ignored = 0"));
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

// `scanRoot` is taken by value so the coroutine keeps its own copy across suspension, whereas
// `host` is a reference and has to outlive the run.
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
