#include <QMenu>

#include "core/detached.h"
#include "shell/backup_now_button.h"
#include "shell/backup_trigger_fixture.h"
#include "shell/home_fixture.h"
#include "shell/home_warnings.h"

namespace corvanta::testing {
namespace {

constexpr qint64 kGB64 = 64'000'000'000LL;
constexpr qint64 kBigDisk = 137'438'953'472LL;
constexpr qint64 kMinuteMs = 60'000;
const QString kFolder = QStringLiteral("/media/t/disk");

class BackupTriggersTest : public BackupTriggerTest {
protected:
    // A backup volume with its backup folder; scanned `scannedAgoMs` ago, or never.
    qint64 backupDisk(const QString &label, std::optional<qint64> scannedAgoMs = std::nullopt, qint64 size = kGB64)
    {
        std::optional<qint64> scanned;
        if (scannedAgoMs)
            scanned = clock.epochMs() - *scannedAgoMs;
        return addVolume({label, 1, true, false, clock.epochMs(), scanned, size, size / 2,
            QStringLiteral("Corvanta Backup"), false});
    }
    QString backupCall(qint64 id) const
    {
        return QStringLiteral("backup %1 Corvanta Backup noBusyPause=0 fullVerify=1 silent=1").arg(id);
    }
    QString scanOf(qint64 id) const { return QStringLiteral("%1 %2 force=1 immediate=1").arg(id).arg(kFolder); }
    void countdown(qint64 id) { safety().startBackupCountdown(id, kFolder, 1); }
    // Seconds on the manual clock, one at a time, database answers let in after each.
    void seconds(int n)
    {
        for (int i = 0; i < n; ++i) {
            clock.advance(1'000);
            idleFor(5);
        }
    }
    bool calledTimes(const QString &call, qsizetype times)
    {
        return until([&] { return record.calls.count(call) >= times; });
    }
    // Waits until the flow has handed over to the thumbnails `times` times, then a little
    // longer for anything that should not happen.
    void flowsDone(qsizetype times = 1)
    {
        EXPECT_TRUE(calledTimes(QStringLiteral("thumbnails"), times))
            << record.calls.join(QStringLiteral("; ")).toStdString();
        idleFor(100);
    }
};

// A never-scanned 64 GB backup disk: the banner counts 5..1, then a forced immediate
// scan, its pending deletions, a silent backup and the thumbnail start.
TEST_F(BackupTriggersTest, NewDiskCountsDownThenScansAndBacksUp)
{
    const qint64 id = backupDisk(QStringLiteral("B64"));
    countdown(id);
    QList<int> shown{safety().backupCountdown()};
    EXPECT_TRUE(safety().backupCountdownActive());
    for (int i = 0; i < 4; ++i) {
        seconds(1);
        shown << safety().backupCountdown();
    }
    EXPECT_EQ(shown, (QList<int>{5, 4, 3, 2, 1}));
    EXPECT_TRUE(record.calls.isEmpty());
    seconds(1);
    flowsDone();
    EXPECT_EQ(volumesState.scans, QStringList{scanOf(id)});
    EXPECT_EQ(record.calls,
        (QStringList{QStringLiteral("deletions %1").arg(id), backupCall(id), QStringLiteral("started %1").arg(id),
            QStringLiteral("ended %1").arg(id), QStringLiteral("thumbnails")}));
    EXPECT_FALSE(safety().backupCountdownActive());
    EXPECT_FALSE(c().volumes().scanning());
    EXPECT_TRUE(safety().heldBackupVolumes().isEmpty());
}

// A disk scanned less than an hour ago is backed up without a scan; at an hour it is rescanned.
TEST_F(BackupTriggersTest, RecentScanSkipsTheRescan)
{
    const qint64 recent = backupDisk(QStringLiteral("R"), 59 * kMinuteMs);
    countdown(recent);
    seconds(5);
    flowsDone();
    EXPECT_TRUE(logged(QStringLiteral("[Backup] Volume già scansionato 59min fa — skip doppia scan, solo backup")));
    EXPECT_TRUE(volumesState.scans.isEmpty());
    EXPECT_TRUE(record.calls.contains(backupCall(recent)));

    const qint64 hour = backupDisk(QStringLiteral("H"), 60 * kMinuteMs);
    countdown(hour);
    seconds(5);
    flowsDone(2);
    EXPECT_EQ(volumesState.scans, QStringList{scanOf(hour)});
    EXPECT_TRUE(record.calls.contains(backupCall(hour)));
}

// A countdown ending during a main scan waits for it, logging every 30 s, and backs up
// once it ends.
TEST_F(BackupTriggersTest, WaitsForTheMainScan)
{
    const qint64 id = backupDisk(QStringLiteral("B64"));
    c().volumes().markScanStarted();
    countdown(id);
    seconds(5);
    EXPECT_FALSE(safety().backupCountdownActive());
    EXPECT_TRUE(logged(QStringLiteral("[Backup] Scan principale in corso — attendo fine prima di avviare backup")));
    clock.advance(60'000);
    EXPECT_TRUE(logged(QStringLiteral("[Backup] Scan in corso, attendo ancora... (30s / 1800s)")));
    EXPECT_TRUE(logged(QStringLiteral("[Backup] Scan in corso, attendo ancora... (60s / 1800s)")));
    EXPECT_TRUE(record.calls.isEmpty());

    clock.advance(5'000);
    c().volumes().markScanEnded();
    clock.runDue();
    flowsDone();
    EXPECT_TRUE(logged(QStringLiteral("[Backup] Scan principale terminata (atteso 65s) — avvio backup")));
    EXPECT_EQ(volumesState.scans, QStringList{scanOf(id)});
    EXPECT_TRUE(record.calls.contains(backupCall(id)));
}

// A main scan that outlasts the 1800 s: the backup starts then, without a rescan beside it.
TEST_F(BackupTriggersTest, MainScanPastTheBudgetBacksUpWithoutARescan)
{
    const qint64 id = backupDisk(QStringLiteral("B64"));
    c().volumes().markScanStarted();
    countdown(id);
    seconds(5);
    clock.advance(1'799'000);
    EXPECT_TRUE(record.calls.isEmpty());
    clock.advance(1'000);
    clock.runDue();
    flowsDone();
    EXPECT_TRUE(logged(QStringLiteral("[Backup] Scan principale terminata (atteso 1800s) — avvio backup")));
    EXPECT_EQ(loggedCount(QStringLiteral("[Backup] Scan in corso, attendo ancora... (1770s / 1800s)")), 1);
    EXPECT_FALSE(logged(QStringLiteral("[Backup] Scan in corso, attendo ancora... (1800s / 1800s)")));
    EXPECT_TRUE(volumesState.scans.isEmpty());
    EXPECT_TRUE(record.calls.contains(backupCall(id)));
    EXPECT_TRUE(c().volumes().scanning());
}

// Escape during the main-scan wait stops the scan and drops the backup that waited for it.
TEST_F(BackupTriggersTest, StopDuringTheMainScanWaitDropsTheBackup)
{
    const qint64 id = backupDisk(QStringLiteral("B64"));
    c().volumes().markScanStarted();
    countdown(id);
    seconds(5);
    clock.advance(30'000);
    c().volumes().requestScanCancel();
    clock.runDue();
    c().volumes().markScanEnded();
    clock.advance(3'600'000);
    idleFor(200);
    EXPECT_TRUE(record.calls.isEmpty());
    EXPECT_TRUE(volumesState.scans.isEmpty());
    EXPECT_FALSE(logged(QStringLiteral("[Backup] Scan principale terminata (atteso 30s) — avvio backup")));
    EXPECT_TRUE(safety().heldBackupVolumes().isEmpty());
    Q_UNUSED(id)
}

// Escape while one disk's rescan runs and the other's waits its turn: the scan stops and
// neither disk is backed up, now or later.
TEST_F(BackupTriggersTest, StopDuringARescanEndsBothFlows)
{
    volumesState.scanUntilCancelled = true;
    const qint64 a = backupDisk(QStringLiteral("A"));
    const qint64 b = backupDisk(QStringLiteral("B"));
    countdown(a);
    countdown(b);
    seconds(5);
    ASSERT_TRUE(until([this] { return volumesState.scans.size() == 1; }));
    clock.advance(1'000);
    // Either disk may reach the scan first.
    const QStringList first = volumesState.scans;
    EXPECT_TRUE(first == QStringList{scanOf(a)} || first == QStringList{scanOf(b)});
    c().volumes().requestScanCancel();
    clock.advance(1'000);
    idleFor(200);
    clock.advance(3'600'000);
    idleFor(200);
    EXPECT_EQ(volumesState.scans, first);
    EXPECT_FALSE(record.calls.contains(backupCall(a)));
    EXPECT_FALSE(record.calls.contains(backupCall(b)));
    EXPECT_FALSE(c().volumes().scanning());
}

// A big disk waits for an idle computer or "Avvia subito"; one byte less does not wait.
// Replugged while it waits it shows the notice again, still as one flow and one backup.
TEST_F(BackupTriggersTest, BigDiskWaitsForIdle)
{
    const qint64 small = backupDisk(QStringLiteral("Small"), 10 * kMinuteMs, kBigDisk - 1);
    countdown(small);
    seconds(5);
    flowsDone();
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(record.calls.contains(backupCall(small)));

    record.calls.clear();
    const qint64 big = backupDisk(QStringLiteral("Big"), 10 * kMinuteMs, kBigDisk);
    countdown(big);
    seconds(5);
    ASSERT_TRUE(until([this] { return !notices.isEmpty(); }));
    const QString notice = QStringLiteral("Il backup su \"Big\" partirà quando il PC è inattivo");
    EXPECT_EQ(notices, QStringList{notice});
    ASSERT_TRUE(lastAction);
    EXPECT_EQ(lastAction->label, QStringLiteral("Avvia subito"));
    EXPECT_FALSE(safety().backupCountdownActive());
    for (int i = 0; i < 3; ++i) {
        clock.advance(kMinuteMs);
        idleFor(20);
    }
    EXPECT_TRUE(record.calls.isEmpty());

    // Unplugged and back: the notice again, no new countdown.
    countdown(big);
    EXPECT_EQ(notices, (QStringList{notice, notice}));
    EXPECT_FALSE(safety().backupCountdownActive());

    idle.reading = {platform::IdleReading::Kind::Value, 5 * kMinuteMs};
    clock.advance(kMinuteMs);
    flowsDone();
    EXPECT_EQ(record.calls.count(backupCall(big)), 1);
    EXPECT_TRUE(volumesState.scans.isEmpty());
}

// "Avvia subito" starts the waiting backup at once.
TEST_F(BackupTriggersTest, StartNowEndsTheIdleWait)
{
    const qint64 big = backupDisk(QStringLiteral("Big"), 10 * kMinuteMs, kBigDisk);
    countdown(big);
    seconds(5);
    ASSERT_TRUE(until([this] { return lastAction.has_value(); }));
    clock.advance(kMinuteMs / 2);
    lastAction->callback();
    clock.runDue();
    flowsDone();
    EXPECT_EQ(record.calls.count(backupCall(big)), 1);
}

// Two disks, 1 s apart or together: both are scanned and backed up once, one backup after
// the other; the banner's cancel drops them both. The two flows run side by side and each
// goes on as its catalogue answers come in, so which disk goes first is not fixed.
TEST_F(BackupTriggersTest, EveryDiskOfTheCountdownIsBackedUp)
{
    struct Row {
        const char *name;
        int gapSeconds;
    };
    const Row rows[] = {{"1 s apart", 1}, {"together", 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        record.calls.clear();
        volumesState.scans.clear();
        const qint64 a = backupDisk(QStringLiteral("A"));
        const qint64 b = backupDisk(QStringLiteral("B"));
        countdown(a);
        seconds(row.gapSeconds);
        countdown(b);
        EXPECT_EQ(safety().backupCountdown(), 5);
        seconds(5);
        flowsDone(2);
        QStringList scans = volumesState.scans;
        QStringList expectedScans{scanOf(a), scanOf(b)};
        scans.sort();
        expectedScans.sort();
        EXPECT_EQ(scans, expectedScans);
        EXPECT_EQ(record.calls.count(backupCall(a)), 1);
        EXPECT_EQ(record.calls.count(backupCall(b)), 1);
        const qsizetype startA = record.calls.indexOf(QStringLiteral("started %1").arg(a));
        const qsizetype startB = record.calls.indexOf(QStringLiteral("started %1").arg(b));
        const qint64 first = startA < startB ? a : b;
        const qint64 second = first == a ? b : a;
        const qsizetype endFirst = record.calls.indexOf(QStringLiteral("ended %1").arg(first));
        EXPECT_TRUE(startA >= 0 && startB >= 0 && endFirst >= 0
            && record.calls.indexOf(QStringLiteral("started %1").arg(second)) > endFirst)
            << record.calls.join(QStringLiteral("; ")).toStdString();
    }

    record.calls.clear();
    const qint64 a = backupDisk(QStringLiteral("A"));
    const qint64 b = backupDisk(QStringLiteral("B"));
    countdown(a);
    seconds(1);
    countdown(b);
    cancelBackupCountdown(c());
    EXPECT_FALSE(safety().backupCountdownActive());
    seconds(10);
    idleFor(100);
    EXPECT_TRUE(record.calls.isEmpty());
    EXPECT_TRUE(safety().heldBackupVolumes().isEmpty());
}

// A 2 TB disk waiting for idle holds back no other disk.
TEST_F(BackupTriggersTest, BigDiskWaitHoldsBackNoOther)
{
    const qint64 big = backupDisk(QStringLiteral("Big"), 10 * kMinuteMs, 2'000'000'000'000LL);
    const qint64 small = backupDisk(QStringLiteral("Small"), 10 * kMinuteMs);
    countdown(big);
    countdown(small);
    seconds(5);
    flowsDone();
    EXPECT_TRUE(record.calls.contains(backupCall(small)));
    EXPECT_FALSE(record.calls.contains(backupCall(big)));

    idle.reading = {platform::IdleReading::Kind::Value, 5 * kMinuteMs};
    clock.advance(kMinuteMs);
    flowsDone(2);
    EXPECT_EQ(record.calls.count(backupCall(big)), 1);
}

// A countdown ending while its own disk is being backed up starts no second run; another
// disk's run is waited for, and Escape during the first run drops the waiting one.
TEST_F(BackupTriggersTest, BackupsMeetTheRunLock)
{
    record.holdBackups = true;
    const qint64 a = backupDisk(QStringLiteral("A"), 10 * kMinuteMs);
    const qint64 b = backupDisk(QStringLiteral("B"), 10 * kMinuteMs);
    runDetached(safety().backupToVolume(a, QStringLiteral("Corvanta Backup"), false, true, true));
    ASSERT_TRUE(until([&] { return record.calls.contains(QStringLiteral("started %1").arg(a)); }));

    countdown(a);
    seconds(5);
    flowsDone();
    EXPECT_EQ(record.calls.count(backupCall(a)), 1);

    countdown(b);
    seconds(5);
    ASSERT_TRUE(calledTimes(backupCall(b), 1));
    EXPECT_FALSE(record.calls.contains(QStringLiteral("started %1").arg(b)));
    safety().requestBackupCancel();
    clock.advance(1'000);
    flowsDone(2);
    EXPECT_TRUE(record.calls.contains(QStringLiteral("dropped %1").arg(b)));
    EXPECT_FALSE(record.calls.contains(QStringLiteral("started %1").arg(b)));
}

// A disk plugged back while its own automatic backup is still ending (a pulled disk's run
// closing) gets a countdown and a run of its own once that one is over.
TEST_F(BackupTriggersTest, DiskPluggedBackWhileItsRunEndsGetsItsRunAfter)
{
    record.holdBackups = true;
    const qint64 a = backupDisk(QStringLiteral("A"), 10 * kMinuteMs);
    countdown(a);
    seconds(5);
    ASSERT_TRUE(until([&] { return record.calls.contains(QStringLiteral("started %1").arg(a)); }));

    countdown(a);
    EXPECT_FALSE(safety().backupCountdownActive());
    record.releaseBackups = true;
    clock.advance(1'000);
    ASSERT_TRUE(until([this] { return safety().backupCountdownActive(); }));
    seconds(5);
    flowsDone(2);
    EXPECT_EQ(record.calls.count(backupCall(a)), 2);
    EXPECT_EQ(record.calls.count(QStringLiteral("started %1").arg(a)), 2);
}

// The thorough backup-now: every backup volume with a backup folder, ignored ones too,
// full mode without busy pauses, after the thumbnail start is stopped.
TEST_F(BackupTriggersTest, BackupNowBacksUpEveryBackupVolume)
{
    const qint64 a = backupDisk(QStringLiteral("A"));
    addVolume({QStringLiteral("Archive"), 0, false, false, clock.epochMs(), {}, {}, {}, {}, false});
    const qint64 ignored
        = addVolume({QStringLiteral("Old"), 1, true, true, {}, {}, {}, {}, QStringLiteral("Old Backup"), false});
    addVolume({QStringLiteral("NoFolder"), 1, true, false, {}, {}, {}, {}, {}, false});
    runTask(safety().backupAllVolumesNow(true));
    EXPECT_EQ(record.calls,
        (QStringList{QStringLiteral("backup %1 Corvanta Backup noBusyPause=1 fullVerify=1 silent=0").arg(a),
            QStringLiteral("started %1").arg(a), QStringLiteral("ended %1").arg(a),
            QStringLiteral("backup %1 Old Backup noBusyPause=1 fullVerify=1 silent=0").arg(ignored),
            QStringLiteral("started %1").arg(ignored), QStringLiteral("ended %1").arg(ignored)}));
    EXPECT_TRUE(c().map().thumbnails().thumbnailsCancelRequested());
    EXPECT_EQ(c().map().thumbnails().thumbnailCountdown(), 0);
}

// A stop during the first of three volumes ends the pass: no call for the other two, nothing later.
TEST_F(BackupTriggersTest, StopEndsTheBackupNowPass)
{
    record.holdBackups = true;
    const qint64 a = backupDisk(QStringLiteral("A"));
    backupDisk(QStringLiteral("B"));
    backupDisk(QStringLiteral("C"));
    runDetached(safety().backupAllVolumesNow(false));
    ASSERT_TRUE(until([&] { return record.calls.contains(QStringLiteral("started %1").arg(a)); }));
    safety().requestBackupCancel();
    clock.advance(1'000);
    idleFor(100);
    clock.advance(3'600'000);
    idleFor(100);
    EXPECT_EQ(record.calls,
        (QStringList{QStringLiteral("backup %1 Corvanta Backup noBusyPause=1 fullVerify=0 silent=0").arg(a),
            QStringLiteral("started %1").arg(a), QStringLiteral("ended %1").arg(a)}));
}

// The control's ground follows the state; without a backup volume it offers a new disk,
// with one its thorough entry backs up every backup volume.
TEST_F(BackupTriggersTest, BackupNowControl)
{
    CommandLog log;
    HomeCommandSet set;
    set.volumes = std::make_shared<RecordingVolumesCommands>(log);
    auto commands = std::make_shared<HomeCommands>(c(), set);
    BackupNowButton button(c(), commands);

    struct Row {
        const char *name;
        bool hasBackupVolume;
        qint64 unsafe;
        const char *ground;
        bool menu;
    };
    const Row rows[] = {
        {"no backup volume", false, 4, "#4a3a1a", false},
        {"nothing unsafe", true, 0, "#4a4a4a", true},
        {"unsafe files", true, 4, "#2a6a4a", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        safety().setHasBackupVolume(row.hasBackupVolume);
        c().map().setUnsafeFileCount(row.unsafe);
        button.sync();
        EXPECT_TRUE(button.styleSheet().contains(QLatin1String(row.ground))) << button.styleSheet().toStdString();
        EXPECT_EQ(button.menu() != nullptr, row.menu);
    }

    safety().setHasBackupVolume(false);
    button.sync();
    button.click();
    idleFor(20);
    EXPECT_EQ(log.calls, QStringList{QStringLiteral("offerNewDisk")});

    const qint64 a = backupDisk(QStringLiteral("A"));
    safety().setHasBackupVolume(true);
    button.sync();
    ASSERT_TRUE(button.menu());
    const QList<QAction *> entries = button.menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    entries[1]->trigger();
    ASSERT_TRUE(calledTimes(QStringLiteral("ended %1").arg(a), 1));
    EXPECT_EQ(
        record.calls.first(), QStringLiteral("backup %1 Corvanta Backup noBusyPause=1 fullVerify=1 silent=0").arg(a));
}

} // namespace
} // namespace corvanta::testing
