#include <gtest/gtest.h>

#include "core/log_service.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "volumes/scan_fixture.h"
#include "volumes/scan_host_fake.h"
#include "volumes/scan_triggers.h"

using namespace corvanta;
using corvanta::testing::logLines;

namespace {

class ScanTriggersTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        host.recordScansOnly = true;
        mounted = host.addVolume(QStringLiteral("Mounted"), QStringLiteral("/Foto"));
        host.roots.insert(mounted, QStringLiteral("/Foto"));
        unplugged = host.addVolume(QStringLiteral("Unplugged"), QStringLiteral("/Altro"));
        host.addVolume(QStringLiteral("Backup"), QStringLiteral("/Bk"), true);
        host.addVolume(QStringLiteral("Other"), QStringLiteral("/Usb"), false, 3);
    }
    void TearDown() override { LogService::resetForTesting(); }

    void run(QCoro::Task<> task) { corvanta::testing::runWithClock(std::move(task), clock); }

    corvanta::testing::ManualClock clock;
    corvanta::testing::FakeScanHost host;
    qint64 mounted = 0;
    qint64 unplugged = 0;
};

} // namespace

// A quick rescan scans the mounted archive volumes forced and immediate, logs the
// unmounted one, then refreshes pins and warnings; a second focus within 120 s does nothing.
TEST_F(ScanTriggersTest, QuickRefreshAtMostEveryTwoMinutes)
{
    host.scanProgress.requestCancel(); // left over from an earlier stop
    run(quickRefresh(host));
    ASSERT_EQ(host.scanCalls.size(), 1u);
    EXPECT_EQ(host.scanCalls.front(), std::make_tuple(mounted, QStringLiteral("/Foto"), false, true, true));
    EXPECT_TRUE(logLines().contains(QStringLiteral("[AggiornamentoVeloce] \"Unplugged\" non collegato — saltato")));
    EXPECT_TRUE(logLines().contains(QStringLiteral("[AggiornamentoVeloce] completato")));
    EXPECT_FALSE(host.scanProgress.scanning());
    EXPECT_EQ(host.pinRefreshes, 1);
    EXPECT_EQ(host.warningChecks, 1);

    clock.advance(119'000);
    run(quickRefresh(host));
    EXPECT_EQ(host.scanCalls.size(), 1u);
    clock.advance(1'000);
    run(quickRefresh(host));
    EXPECT_EQ(host.scanCalls.size(), 2u);
}

// A busy program, or one whose catalogue failed, refuses the quick rescan quietly
// without moving its 120-s mark.
TEST_F(ScanTriggersTest, QuickRefreshRefusedWhileBusy)
{
    for (int busy = 0; busy < 4; ++busy) {
        SCOPED_TRACE(busy);
        if (busy == 0)
            host.scanProgress.markStarted();
        else
            host.scanProgress.markEnded(0);
        host.backup = busy == 1;
        host.mirror = busy == 2;
        host.usable = busy != 3;
        run(quickRefresh(host));
        EXPECT_TRUE(host.scanCalls.empty());
        EXPECT_FALSE(host.scanProgress.lastQuickRefreshAt().has_value());
        EXPECT_EQ(host.scanProgress.scanning(), busy == 0); // a refused trigger leaves the running scan's flag alone
    }
}

// Scans never overlap: a trigger that finds a scan running is refused, not queued.
TEST_F(ScanTriggersTest, TriggersFindingAScanRunningAreRefused)
{
    int nested = 0;
    host.duringScan = [&] {
        // While the periodic rescan scans, the other triggers come in.
        run(quickRefresh(host));
        bool accepted = true;
        corvanta::testing::runWithClock(
            [](ScanHost &h, bool *out) -> QCoro::Task<> { *out = co_await rescanAllVolumes(h); }(host, &accepted),
            clock);
        EXPECT_FALSE(accepted);
        ++nested;
    };
    run(periodicRescan(host));
    EXPECT_EQ(nested, 1);
    ASSERT_EQ(host.scanCalls.size(), 1u);
    EXPECT_EQ(host.scanCalls.front(), std::make_tuple(mounted, QStringLiteral("/Foto"), false, false, false));
    EXPECT_FALSE(host.scanProgress.scanning());
}

// A failing scan still clears `scanning`, and the failure reaches the caller.
TEST_F(ScanTriggersTest, FailureClearsScanning)
{
    host.duringScan = [] { throw std::runtime_error("disk gone"); };
    bool accepted = false;
    EXPECT_ANY_THROW(corvanta::testing::runWithClock(
        [](ScanHost &h, bool *out) -> QCoro::Task<> { *out = co_await rescanAllVolumes(h); }(host, &accepted), clock));
    EXPECT_FALSE(host.scanProgress.scanning());
    host.duringScan = nullptr;
    corvanta::testing::runWithClock(
        [](ScanHost &h, bool *out) -> QCoro::Task<> { *out = co_await rescanAllVolumes(h); }(host, &accepted), clock);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(std::get<2>(host.scanCalls.back()), true);
}

// The stop request ends the remaining volumes of a run and stays until the next run starts.
TEST_F(ScanTriggersTest, StopRequestEndsTheRunAndIsClearedByTheNext)
{
    const qint64 second = host.addVolume(QStringLiteral("Second"), QStringLiteral("/Due"));
    host.roots.insert(second, QStringLiteral("/Due"));
    host.duringScan = [&] { host.scanProgress.requestCancel(); };
    run(periodicRescan(host));
    EXPECT_EQ(host.scanCalls.size(), 1u);
    EXPECT_TRUE(host.scanProgress.scanCancelRequested());
    host.duringScan = nullptr;
    run(periodicRescan(host));
    EXPECT_EQ(host.scanCalls.size(), 3u);
    EXPECT_FALSE(host.scanProgress.scanCancelRequested());
}

namespace {

// One caller of the waiting entry, as the offers and the backup triggers use it.
struct SlotWaiter {
    std::optional<ScanWaitEnd> end;
    std::unique_ptr<ScanRunClaim> claim;
    qint64 endedAt = -1;
};

QCoro::Task<> waitForSlot(
    ScanHost &host, std::optional<qint64> maxWaitMs, SlotWaiter *waiter, std::vector<SlotWaiter *> *served)
{
    ScanClaimWait outcome = co_await ScanRunClaim::claimWhenFree(host, maxWaitMs);
    waiter->end = outcome.end;
    waiter->claim = std::move(outcome.claim);
    waiter->endedAt = corvanta::clock().monotonicMs();
    served->push_back(waiter);
}

class ScanSlotWaitTest : public ScanTriggersTest {
protected:
    void start(SlotWaiter &waiter, std::optional<qint64> maxWaitMs = std::nullopt)
    {
        tasks.push_back(waitForSlot(host, maxWaitMs, &waiter, &served));
        clock.runDue();
    }
    void TearDown() override
    {
        // Every wait has ended, so no coroutine outlives the host.
        for (const QCoro::Task<> &task : tasks)
            EXPECT_TRUE(task.isReady());
        ScanTriggersTest::TearDown();
    }

    std::vector<QCoro::Task<>> tasks;
    std::vector<SlotWaiter *> served;
};

} // namespace

// A free slot is taken at once; a held one goes to the waiters one after the other, in
// the order they came, each holding it until it lets go.
TEST_F(ScanSlotWaitTest, WaitersGetTheSlotInArrivalOrder)
{
    SlotWaiter immediate;
    start(immediate);
    ASSERT_EQ(immediate.end, ScanWaitEnd::Claimed);
    ASSERT_TRUE(immediate.claim);
    EXPECT_TRUE(host.scanProgress.scanning());

    SlotWaiter first;
    SlotWaiter second;
    start(first);
    start(second);
    EXPECT_FALSE(first.end.has_value());
    EXPECT_EQ(host.scanProgress.slotWaiterCount(), 2);
    // The user's own scans are still refused while the slot is held or promised.
    EXPECT_EQ(ScanRunClaim::tryClaim(host), nullptr);

    immediate.claim.reset();
    EXPECT_TRUE(host.scanProgress.scanning()); // handed over, never free in between
    EXPECT_EQ(ScanRunClaim::tryClaim(host), nullptr);
    clock.runDue();
    ASSERT_EQ(first.end, ScanWaitEnd::Claimed);
    EXPECT_FALSE(second.end.has_value());

    first.claim->release();
    clock.runDue();
    ASSERT_EQ(second.end, ScanWaitEnd::Claimed);
    EXPECT_EQ(served, (std::vector<SlotWaiter *>{&immediate, &first, &second}));
    second.claim.reset();
    EXPECT_FALSE(host.scanProgress.scanning());
    EXPECT_EQ(host.scanProgress.slotWaiterCount(), 0);
}

// `scanning` cleared outside a claim (the start-up scan, the tools menu's marks) also
// wakes the waiters, and a stale stop request does not keep the next run from starting.
TEST_F(ScanSlotWaitTest, ClearingScanningOutsideAClaimWakesTheWaiter)
{
    host.scanProgress.markStarted();
    SlotWaiter waiter;
    start(waiter);
    host.scanProgress.markEnded(clock.monotonicMs());
    clock.runDue();
    ASSERT_EQ(waiter.end, ScanWaitEnd::Claimed);
    EXPECT_TRUE(host.scanProgress.scanning());
    EXPECT_FALSE(host.scanProgress.scanCancelRequested());
    waiter.claim.reset();
    EXPECT_FALSE(host.scanProgress.scanning());
}

// A stop request while they wait drops every waiter; the running scan keeps the slot
// until it ends, and then nobody takes it.
TEST_F(ScanSlotWaitTest, StopRequestDropsEveryWaiter)
{
    std::unique_ptr<ScanRunClaim> running = ScanRunClaim::tryClaim(host);
    SlotWaiter first;
    SlotWaiter second;
    start(first);
    start(second, 5'000);
    host.scanProgress.requestCancel();
    clock.runDue();
    EXPECT_EQ(first.end, ScanWaitEnd::Stopped);
    EXPECT_EQ(second.end, ScanWaitEnd::Stopped);
    EXPECT_FALSE(first.claim || second.claim);
    EXPECT_TRUE(host.scanProgress.scanning());
    running.reset();
    EXPECT_FALSE(host.scanProgress.scanning());
    clock.advance(5'000); // the dropped waiter's time limit has nothing left to end
    EXPECT_EQ(served.size(), 2u);
}

// A waiter with a time limit gives up when it passes, leaving the queue to the others.
TEST_F(ScanSlotWaitTest, TimeLimitEndsTheWait)
{
    std::unique_ptr<ScanRunClaim> running = ScanRunClaim::tryClaim(host);
    SlotWaiter limited;
    SlotWaiter patient;
    start(limited, 1'000);
    start(patient);
    clock.advance(999);
    EXPECT_FALSE(limited.end.has_value());
    clock.advance(1);
    EXPECT_EQ(limited.end, ScanWaitEnd::TimedOut);
    EXPECT_EQ(limited.endedAt, 1'000);
    EXPECT_FALSE(limited.claim);
    EXPECT_EQ(host.scanProgress.slotWaiterCount(), 1);
    running.reset();
    clock.runDue();
    EXPECT_EQ(patient.end, ScanWaitEnd::Claimed);
    patient.claim.reset();
}
