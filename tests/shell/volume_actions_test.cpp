/*
 * Drives four flows of the browser shell: rescanning one volume, offering a newly connected disk
 * for backup, the scan countdown dialog and the tools menu's scan. Each test first puts the
 * volumes in a given state and scripts the answers a user would give, then `drive` runs the task.
 * What happened is read from recorders such as `notices`, `scanFlags`, `prompts` and
 * `safetyCalls`. The recorders gather entries from one step to the next, so a test clears them
 * wherever it expects an exact list. Hooks such as `duringPrompt` change the state while a
 * question is open, to test that it is looked at again afterwards.
 */
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "catalogue/typed_queries.h"
#include "dialogs/scan_countdown_dialog.h"
#include "shell/browser_fixture.h"
#include "shell/tools_menu.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

constexpr qint64 kGB = 1'000'000'000;

class VolumeActionsTest : public BrowserTest {
protected:
    // Builds the volume in memory only; no row is inserted for it. Passing `std::nullopt` gives a
    // volume without a scan folder.
    Volume photos(std::optional<QString> scanFrom = QStringLiteral("/"))
    {
        Volume v;
        v.id = 1;
        v.label = QStringLiteral("Photos");
        v.rootPath = QStringLiteral("/");
        v.scanFrom = std::move(scanFrom);
        return v;
    }
    // Only the disk's base folder is created; `folder` is merely appended to the mounted path.
    // Mounting "Small" with "/Photos" therefore reports the base path plus "/Photos".
    void mount(qint64 id, const QString &disk, const QString &folder = QStringLiteral("/"))
    {
        QDir().mkpath(mountBase(disk));
        home().volumes().mountVolume(id, mountBase(disk) + folder);
    }
    // Reads the row anew on each call, so expectations see what the task wrote to the database.
    // The result is empty when the id has no row.
    std::optional<Volume> row(qint64 id)
    {
        return runTask(selectFrom(*db, db->volumes()).addCondition(whereVolumeId(id)).selectFirstRecordOrNull());
    }
};

} // namespace

// Rescan of one volume: what each state and each answer of the countdown leads to.
TEST_F(VolumeActionsTest, RescanFollowsTheCountdownsAnswerAndRechecksAfterIt)
{
    const AppLocalizations &t = currentTexts();
    const QString notConnected = t.volumeNotConnectedCannotScanText();
    const QString busy = t.scanAlreadyInProgressText();
    struct Case {
        const char *name;
        bool scanFolder;
        bool mounted;
        bool scanning;
        // Three outcomes: true for all files, false for new files only, empty for a dismissed
        // countdown.
        std::optional<bool> answer;
        std::function<void(HomeController &)> meanwhile;
        QStringList notices;
        QString scan; // "full force immediate", or empty for none
        int countdowns;
    };
    // The connection is tested before a running scan: "disconnected during a scan" expects only
    // the not-connected notice. Refusals known beforehand show no countdown, while those arising
    // during it count one and still start no scan.
    const Case cases[] = {
        {"no scan folder", false, true, false, true, {}, {}, {}, 0},
        {"disconnected", true, false, false, true, {}, {notConnected}, {}, 0},
        {"disconnected during a scan", true, false, true, true, {}, {notConnected}, {}, 0},
        {"connected during a scan", true, true, true, true, {}, {busy}, {}, 0},
        {"dismissed", true, true, false, std::nullopt, {}, {}, {}, 1},
        {"all files", true, true, false, true, {}, {}, QStringLiteral("1 1 1"), 1},
        {"new files or the countdown's end", true, true, false, false, {}, {}, QStringLiteral("0 1 1"), 1},
        {"gone during the countdown", true, true, false, false, [](HomeController &h) { h.volumes().unmountVolume(1); },
            {notConnected}, {}, 1},
        {"scan started during the countdown", true, true, false, true,
            [](HomeController &h) { h.volumes().markScanStarted(); }, {busy}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        scanFlags.clear();
        countdownsShown = 0;
        // The previous case may have left volume 1 mounted, so each case starts from a
        // disconnected one.
        home().volumes().unmountVolume(1);
        if (c.mounted)
            mount(1, QStringLiteral("Photos"));
        if (c.scanning)
            home().volumes().markScanStarted();
        countdownAnswer = c.answer;
        // An empty `meanwhile` must stay an empty function: wrapped in the lambda it would look
        // set, and calling it would throw `std::bad_function_call`.
        duringCountdown = c.meanwhile ? std::function<void()>([&] { c.meanwhile(home()); }) : std::function<void()>();

        drive(
            rescanOneVolume(home(), photos(c.scanFolder ? std::optional<QString>(QStringLiteral("/")) : std::nullopt)));

        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(countdownsShown, c.countdowns);
        if (c.scan.isEmpty()) {
            EXPECT_TRUE(scanFlags.isEmpty());
        } else {
            // Asserted, not just expected, because the next lines read element 0.
            ASSERT_EQ(scanFlags.size(), 1);
            // The three flags become one string to compare. Only the first follows the answer:
            // true gives "1 1 1", false gives "0 1 1"; force and immediate are set in both.
            EXPECT_EQ(QStringLiteral("%1 %2 %3")
                          .arg(int(scanFlags[0].fullRescan))
                          .arg(int(scanFlags[0].force))
                          .arg(int(scanFlags[0].immediate)),
                c.scan);
            EXPECT_FALSE(home().volumes().scanning());
        }
        // Cases that marked a scan as started themselves have to end it here, or the next case
        // would meet a busy state.
        home().volumes().markScanEnded();
    }
}

// The backup-disk set-up proposes the largest candidate, never a folder of the system
// disk; "use" keeps the backup folder inside the mounted scan folder.
TEST_F(VolumeActionsTest, OfferNewDiskProposesTheLargestAndSetsItUp)
{
    // The folder volume is given the largest size, 4000 GB, on purpose: choosing by size alone
    // would propose it instead of "Big" with 2000 GB.
    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, scan_from, total_size) VALUES"
        " (1, 'Small', '/', '/', %1), (2, 'Big', '/', '/', %2), (3, 'Mac: Pictures', '/', '/home/u/Pictures', %3)")
             .arg(500 * kGB)
             .arg(2000 * kGB)
             .arg(4000 * kGB));
    mount(1, QStringLiteral("Small"));
    mount(2, QStringLiteral("Big"));
    // Mounted at its folder under /home, not below `mountBase` like the two disks.
    home().volumes().mountVolume(3, QStringLiteral("/home/u/Pictures"));

    // An empty answer must leave the disk alone. The size is shown in decimal units: 2000 *
    // 1,000,000,000 bytes reads "2.0 TB".
    promptAnswer = std::nullopt;
    drive(offerNewDisk(home()));
    EXPECT_EQ(prompts, QStringList{"Big connected 2.0 TB"});
    EXPECT_TRUE(safetyCalls.isEmpty());

    promptAnswer = NewDiskAnswer::Use;
    drive(offerNewDisk(home()));
    EXPECT_EQ(row(2)->backupPath, QStringLiteral("/Corvanta Backup"));
    EXPECT_TRUE(row(2)->isBackup);
    EXPECT_EQ(safetyCalls, QStringList{"backupToVolume 2 /Corvanta Backup 1"});
    EXPECT_FALSE(home().safety().backupRunning()); // cleared after the backup

    // A folder volume keeps its backup below its scan folder.
    exec(QStringLiteral("UPDATE volumes SET scan_from = '/Photos' WHERE id = 1"));
    // Mounted again at the new scan folder so that the mount agrees with `scan_from`. Volume 2
    // became a backup disk above and is no longer proposed, which leaves volume 1.
    mount(1, QStringLiteral("Small"), QStringLiteral("/Photos"));
    safetyCalls.clear();
    drive(offerNewDisk(home()));
    EXPECT_EQ(row(1)->backupPath, QStringLiteral("/Photos/Corvanta Backup"));
    EXPECT_EQ(safetyCalls, QStringList{"backupToVolume 1 /Photos/Corvanta Backup 1"});

    // Only the system disk's folder is left: no proposal, the information instead.
    prompts.clear();
    drive(offerNewDisk(home()));
    EXPECT_EQ(prompts, QStringList{"info"});
}

// Rows that can never be proposed lead to the information dialog; a disk that goes
// while the prompt is open is left unchanged; a failing backup clears and passes on.
TEST_F(VolumeActionsTest, OfferNewDiskEdges)
{
    // Each row departs from a plain volume in one column: ignored, is_backup, type or device_id.
    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, scan_from, total_size, ignored, is_backup, type, device_id) VALUES"
        " (1, 'Ignored', '/', '/', 10, 1, 0, 0, NULL), (2, 'Backup', '/', '/', 10, 0, 1, 0, NULL),"
        " (3, 'Phone', '/', '/', 10, 0, 0, 2, NULL), (4, 'Device', '/', '/', 10, 0, 0, 0, 'dev')"));
    drive(offerNewDisk(home()));
    EXPECT_EQ(prompts, QStringList{"info"});

    // No total size is given, which the prompt below shows as "0 KB".
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (5, 'Gone', '/', '/')"));
    mount(5, QStringLiteral("Gone"));
    prompts.clear();
    promptAnswer = NewDiskAnswer::Use;
    // The disk goes after it was proposed but before "Use" is acted on, so the answer must be
    // checked against the mounts again.
    duringPrompt = [this] { home().volumes().unmountVolume(5); };
    drive(offerNewDisk(home()));
    EXPECT_EQ(prompts, QStringList{"Gone connected 0 KB"});
    EXPECT_FALSE(row(5)->isBackup);
    EXPECT_FALSE(row(5)->backupPath.has_value());
    EXPECT_TRUE(safetyCalls.isEmpty());

    // Without clearing the hook the disk would vanish again and the failing backup would never be
    // reached.
    duringPrompt = {};
    mount(5, QStringLiteral("Gone"));
    failBackup = true;
    EXPECT_THROW(drive(offerNewDisk(home())), std::runtime_error);
    // The call is recorded although it fails, which shows that the exception came from the backup
    // and not from an earlier step.
    EXPECT_EQ(safetyCalls.size(), 1);
    EXPECT_FALSE(home().safety().backupRunning());

    // Not a backup volume, or no backup path: nothing runs.
    safetyCalls.clear();
    Volume plain;
    plain.id = 9;
    drive(backupVolumeNow(home(), plain));
    // Now it counts as a backup volume but still has no path, the second reason to run nothing.
    plain.isBackup = true;
    drive(backupVolumeNow(home(), plain));
    EXPECT_TRUE(safetyCalls.isEmpty());
}

// The countdown: 10, 9 a second later, "find new files" by itself at ten seconds;
// "All files" with one second left; Escape answers nothing.
TEST_F(VolumeActionsTest, ScanCountdownDialog)
{
    {
        ScanCountdownDialog dialog;
        dialog.show();
        EXPECT_EQ(dialog.secondsLeft(), 10);
        clock.advance(1000);
        EXPECT_EQ(dialog.secondsLeft(), 9);
        clock.advance(8000);
        EXPECT_EQ(dialog.secondsLeft(), 1);
        EXPECT_EQ(dialog.countdownText(), currentTexts().autoStartCountdownText(1));
        // The text for one second must be a form of its own: taking the text for 2 and swapping
        // the digit must not give the same words.
        EXPECT_NE(dialog.countdownText(),
            currentTexts().autoStartCountdownText(2).replace(QLatin1Char('2'), QLatin1Char('1')));
        EXPECT_FALSE(dialog.answer().has_value());
        clock.advance(1000);
        EXPECT_EQ(dialog.answer(), false);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        ScanCountdownDialog dialog;
        dialog.show();
        // Nine of the ten seconds pass, so the click comes just before the countdown would answer
        // by itself.
        clock.advance(9000);
        QTest::mouseClick(dialog.allFilesButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.answer(), true);
        // Five more seconds run past the end of the countdown, which must not replace the user's
        // true with its own false.
        clock.advance(5000);
        EXPECT_EQ(dialog.answer(), true);
    }
    {
        ScanCountdownDialog dialog;
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.answer().has_value());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        // Twice the full countdown passes; a closed dialog must not answer late.
        clock.advance(20000);
        EXPECT_FALSE(dialog.answer().has_value());
    }
}

// The tools menu's scan asks through the countdown's presenter.
TEST_F(VolumeActionsTest, ToolsMenuScanShowsTheCountdown)
{
    HomeCommands shellCommands(home());
    // Dismissing the countdown keeps the test to the question itself: it is shown once and no scan
    // follows.
    countdownAnswer = std::nullopt;
    drive(runToolsAction(home(), shellCommands, ToolsAction::Scan));
    EXPECT_EQ(countdownsShown, 1);
    EXPECT_TRUE(scanFlags.isEmpty());
}
