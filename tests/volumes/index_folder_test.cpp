#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/folder_choice.h"
#include "kit/desktop_fakes.h"
#include "kit/log_lines.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"
#include "volumes/drive_watch_fixture.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volumes_commands.h"

using namespace corvanta;
using corvanta::testing::logFileLines;
using corvanta::testing::runTask;

namespace {

class IndexFolderTest : public corvanta::testing::DriveWatchTest {
protected:
    void SetUp() override
    {
        DriveWatchTest::SetUp();
        setFolderChooser(&chooser);
    }
    void TearDown() override
    {
        setFolderChooser(nullptr);
        DriveWatchTest::TearDown();
    }
    QStringList openedAt() const
    {
        QStringList at;
        for (const auto &call : chooser.folderCalls)
            at << call.initial;
        return at;
    }
    // Runs the flow to its end with the chooser's and the dialogs' answers given.
    void index(std::optional<QString> chosen, QList<std::optional<QString>> answers,
        std::optional<QString> initial = std::nullopt, std::optional<QString> serial = std::nullopt)
    {
        chooser.folder = std::move(chosen);
        dialogs.answers = std::move(answers);
        dialogs.asked.clear();
        runWithClock(part.indexFolder(std::move(initial), std::move(serial)), clock);
    }
    QStringList volumeRows()
    {
        return rows(QStringLiteral("SELECT label, type, root_path, scan_from, serial_number FROM volumes ORDER BY id"));
    }

    corvanta::testing::FakeFolderChooser chooser;
    corvanta::testing::ScriptedVolumeDialogs dialogs;
    const std::optional<QString> yes = QString();
};

} // namespace

// A new folder becomes an archive volume of the system disk named after the folder when
// the name is left blank, knowing its disk; it is watched, scanned forced and immediate,
// and the pins refresh. Chosen again, it is offered for a rescan instead.
TEST_F(IndexFolderTest, NewFolderIsRegisteredWatchedAndScanned)
{
    const QString pics = home.makeDir(QStringLiteral("Pics"));
    index(pics, {yes, QStringLiteral("   ")});
    ASSERT_EQ(dialogs.asked.size(), 2u);
    EXPECT_EQ(dialogs.asked[1].kind, VolumeDialog::Kind::NameVolume);
    EXPECT_EQ(dialogs.asked[1].volumeName, QStringLiteral("Pics"));
    // It knows its disk: the system disk's serial, "-" and the folder.
    EXPECT_EQ(volumeRows(), QStringList{QStringLiteral("Pics|0|/|%1|1234ABCD-%1").arg(pics)});
    const qint64 id = readColumn<qint64>(
        runTask(firstRowOf(customSelect(*host.database, QStringLiteral("SELECT id FROM volumes")))),
        QStringLiteral("id"));
    EXPECT_EQ(part.watched, QStringList{QStringLiteral("%1 %2").arg(id).arg(pics)});
    EXPECT_EQ(part.scans, QStringList{QStringLiteral("%1 %2 force=1 immediate=1").arg(id).arg(pics)});
    EXPECT_EQ(host.pinRefreshes, 1);
    EXPECT_EQ(host.mapShows, host.mapHides);
    EXPECT_FALSE(part.scanning());
    EXPECT_EQ(openedAt(), QStringList{QString()}); // the platform's own starting folder

    index(pics, {yes, std::nullopt});
    ASSERT_EQ(dialogs.asked.size(), 2u);
    EXPECT_EQ(dialogs.asked[1].kind, VolumeDialog::Kind::FolderAlreadyIndexed);
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
    EXPECT_EQ(
        AppLocalizations::of(nullptr).folderAlreadyRegisteredText(dialogs.asked[1].folder, dialogs.asked[1].volumeName),
        QStringLiteral("The folder «%1» is already registered as «Pics».\n\nDo you want to rescan it?").arg(pics));
    LocalizationScope::instance().setLocaleOverride(std::nullopt);
    EXPECT_EQ(part.scans.size(), 1);

    index(pics, {yes, yes});
    EXPECT_EQ(part.scans.size(), 2);
    EXPECT_EQ(volumeRows().size(), 1);
    EXPECT_EQ(host.pinRefreshes, 2);
}

// Every cancel ends the flow: nothing registered, no scan, no pin refresh, the map shown.
TEST_F(IndexFolderTest, AnyCancelRegistersNothing)
{
    const QString pics = home.makeDir(QStringLiteral("Pics"));
    struct Row {
        const char *name;
        std::optional<QString> chosen;
        QList<std::optional<QString>> answers;
    };
    const Row rowsToTry[] = {
        {"intro closed", pics, {std::nullopt}},
        {"no folder chosen", std::nullopt, {QString()}},
        {"name dialog closed", pics, {QString(), std::nullopt}},
    };
    for (const Row &row : rowsToTry) {
        SCOPED_TRACE(row.name);
        index(row.chosen, row.answers);
        EXPECT_TRUE(volumeRows().isEmpty());
        EXPECT_TRUE(part.scans.isEmpty());
        EXPECT_EQ(host.pinRefreshes, 0);
        EXPECT_EQ(host.mapShows, host.mapHides);
    }
}

// A folder of a disk chosen twice is the same volume; the same path on another disk is
// a new one. A drive offer's start skips the intro and opens the chooser at the drive.
TEST_F(IndexFolderTest, DiskFoldersMatchOnlyOnTheirOwnDisk)
{
    startWatch();
    const QString d = plug(QStringLiteral("D"), QStringLiteral("/dev/sdb1"), QStringLiteral("d1d1"));
    const QString e = plug(QStringLiteral("E"), QStringLiteral("/dev/sdc1"), QStringLiteral("e2e2"));
    QDir().mkpath(d + QStringLiteral("/Foto"));
    QDir().mkpath(e + QStringLiteral("/Foto"));
    index(d + QStringLiteral("/Foto"), {yes, QStringLiteral("Photos D")});
    EXPECT_EQ(volumeRows(), QStringList{QStringLiteral("Photos D|0|/|/Foto|D1D1-/Foto")});

    index(d + QStringLiteral("/Foto"), {yes, std::nullopt});
    EXPECT_EQ(dialogs.asked.back().kind, VolumeDialog::Kind::FolderAlreadyIndexed);
    EXPECT_EQ(dialogs.asked.back().volumeName, QStringLiteral("Photos D"));

    index(e + QStringLiteral("/Foto"), {QStringLiteral("Photos E")}, e);
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked.front().kind, VolumeDialog::Kind::NameVolume);
    EXPECT_EQ(openedAt().last(), e);
    EXPECT_EQ(volumeRows().size(), 2);
    EXPECT_EQ(part.scans.size(), 2);
}

// A drive offer's serial that a volume already carries: that volume is watched and
// scanned at its own folder, not the one chosen. A folder of another disk never takes
// the serial, and no marker is written on either disk.
TEST_F(IndexFolderTest, OfferedSerialBelongsToItsOwnDisk)
{
    startWatch();
    const QString d = plug(QStringLiteral("D"), QStringLiteral("/dev/sdb1"), QStringLiteral("d1d1"));
    const QString e = plug(QStringLiteral("E"), QStringLiteral("/dev/sdc1"), QStringLiteral("e2e2"));
    QDir().mkpath(d + QStringLiteral("/Foto"));
    QDir().mkpath(d + QStringLiteral("/Other"));
    QDir().mkpath(e + QStringLiteral("/Pics"));

    index(e + QStringLiteral("/Pics"), {QStringLiteral("Pics E")}, d, QStringLiteral("S1"));
    EXPECT_EQ(volumeRows(), QStringList{QStringLiteral("Pics E|0|/|/Pics|E2E2-/Pics")});
    EXPECT_FALSE(QFileInfo::exists(d + QStringLiteral("/.corvanta")));
    EXPECT_FALSE(QFileInfo::exists(e + QStringLiteral("/.corvanta")));

    const qint64 known = addVolume(QStringLiteral("Archive D"), QStringLiteral("D1D1"), QStringLiteral("/Foto"));
    part.mountVolume(known, d + QStringLiteral("/Foto"));
    part.watched.clear();
    part.scans.clear();
    index(d + QStringLiteral("/Other"), {QStringLiteral("Other")}, d, QStringLiteral("D1D1"));
    EXPECT_EQ(part.watched, QStringList{QStringLiteral("%1 %2/Foto").arg(known).arg(d)});
    EXPECT_EQ(part.scans, QStringList{QStringLiteral("%1 %2/Foto force=1 immediate=1").arg(known).arg(d)});
    EXPECT_EQ(volumeRows().size(), 2);

    // Not mounted: skipped with the scan's line.
    part.unmountVolume(known);
    part.scans.clear();
    index(d + QStringLiteral("/Other"), {QStringLiteral("Other")}, d, QStringLiteral("D1D1"));
    EXPECT_TRUE(part.scans.isEmpty());
    EXPECT_TRUE(logFileLines().contains(QStringLiteral("[Scan] \"Archive D\" non collegato — saltato")));
}

// The index scan asked for during another scan runs after it; a stop request meanwhile
// drops it: the volume stays registered, unscanned, and nothing is left marked running.
TEST_F(IndexFolderTest, ScanWaitsForTheRunningOneAndYieldsToAStop)
{
    const QString pics = home.makeDir(QStringLiteral("Pics"));
    const QString more = home.makeDir(QStringLiteral("More"));
    std::unique_ptr<ScanRunClaim> running = ScanRunClaim::tryClaim(part.scanHost());
    chooser.folder = pics;
    dialogs.answers = {yes, yes};
    tasks.push_back(part.indexFolder());
    ASSERT_TRUE(corvanta::testing::spinUntil([this] {
        clock.runDue();
        return part.watched.size() == 1;
    }));
    settle();
    EXPECT_EQ(volumeRows().size(), 1);
    EXPECT_TRUE(part.scans.isEmpty());
    running.reset();
    finish();
    EXPECT_EQ(part.scans.size(), 1);
    EXPECT_FALSE(part.scanning());

    running = ScanRunClaim::tryClaim(part.scanHost());
    chooser.folder = more;
    dialogs.answers = {yes, yes};
    tasks.push_back(part.indexFolder());
    ASSERT_TRUE(corvanta::testing::spinUntil([this] {
        clock.runDue();
        return part.watched.size() == 2;
    }));
    settle();
    part.requestScanCancel();
    running.reset();
    finish();
    EXPECT_EQ(volumeRows().size(), 2);
    EXPECT_EQ(part.scans.size(), 1);
    EXPECT_FALSE(part.scanning());
    EXPECT_EQ(host.pinRefreshes, 1);
}

// The tools menu's command reaches the flow; the volume manager's action indexes, then
// opens the manager again.
TEST_F(IndexFolderTest, CommandAndManagerActionReachTheFlow)
{
    VolumesCommands commands(&part);
    dialogs.answers = {yes};
    runWithClock(commands.indexFolder(), clock);
    EXPECT_EQ(openedAt().size(), 1);
    dialogs.answers = {yes};
    runWithClock(part.indexFolderAction(), clock);
    EXPECT_EQ(openedAt().size(), 2);
    EXPECT_EQ(host.managerOpenings, 1);
}
