#include <QDir>
#include <QPromise>

#include <gtest/gtest.h>

#include "catalogue/settings_store.h"
#include "kit/log_lines.h"
#include "volumes/drive_watch_fixture.h"

using namespace corvanta;
using corvanta::testing::runTask;

namespace {

class FolderOffersTest : public corvanta::testing::DriveWatchTest {
protected:
    QStringList flags()
    {
        return rows(QStringLiteral("SELECT key, value FROM settings WHERE key LIKE '%offered_v1' ORDER BY key"));
    }

    corvanta::testing::ScriptedVolumeDialogs dialogs;
};

} // namespace

// Each offer is made once: its flag is "1" before anything is looked for, and a later
// start shows nothing. The media and diverged offers only record their flags.
TEST_F(FolderOffersTest, EachOfferIsMadeOnce)
{
    runWithClock(part.offerCloudFolders(), clock);
    runWithClock(part.offerDivergedFolders(), clock);
    runWithClock(part.offerMediaFoldersScan(), clock);
    EXPECT_EQ(flags(),
        (QStringList{QStringLiteral("cloud_folders_offered_v1|1"), QStringLiteral("diverged_folders_offered_v1|1"),
            QStringLiteral("media_folders_scan_offered_v1|1")}));
    EXPECT_TRUE(dialogs.asked.empty());

    home.makeDir(QStringLiteral("Dropbox"));
    runWithClock(part.offerCloudFolders(), clock);
    EXPECT_TRUE(dialogs.asked.empty());
    EXPECT_TRUE(rows(QStringLiteral("SELECT id FROM volumes")).isEmpty());
}

// Accepted, every cloud folder not yet known becomes a volume of the system disk and is
// scanned holding the slot, then the pins refresh; a known one is not offered.
TEST_F(FolderOffersTest, CloudFoldersAcceptedAreRegisteredAndScanned)
{
    const QString oneDrive = home.makeDir(QStringLiteral("OneDrive"));
    const QString dropbox = home.makeDir(QStringLiteral("Dropbox"));
    const QString google = home.makeDir(QStringLiteral("Google Drive"));
    addVolume(QStringLiteral("Google"), QString(), google);
    dialogs.answers = {QString()};
    runWithClock(part.offerCloudFolders(), clock);
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked.front().kind, VolumeDialog::Kind::CloudFolders);
    EXPECT_EQ(dialogs.asked.front().folderList, QStringLiteral("• OneDrive\n• Dropbox"));
    EXPECT_EQ(rows(QStringLiteral(
                  "SELECT label, type, root_path, scan_from, serial_number FROM volumes WHERE id > 1 ORDER BY id")),
        (QStringList{
            QStringLiteral("OneDrive|0|/|%1|").arg(oneDrive), QStringLiteral("Dropbox|0|/|%1|").arg(dropbox)}));
    EXPECT_EQ(part.scans.size(), 2);
    EXPECT_EQ(host.pinRefreshes, 1);
    EXPECT_FALSE(part.scanning());
    EXPECT_EQ(host.mapShows, host.mapHides);
}

// With every cloud folder known there is no dialog; a folder the disk offer registered
// while the dialog was open is not registered a second time.
TEST_F(FolderOffersTest, KnownCloudFoldersAreNeverRegisteredTwice)
{
    const QString dropbox = home.makeDir(QStringLiteral("Dropbox"));
    const qint64 known = addVolume(QStringLiteral("Dropbox"), QString(), dropbox);
    runWithClock(part.offerCloudFolders(), clock);
    EXPECT_TRUE(dialogs.asked.empty());

    runTask(executeSql(*host.database, QStringLiteral("DELETE FROM volumes WHERE id = ?"), {known}));
    runTask(executeSql(
        *host.database, QStringLiteral("DELETE FROM settings WHERE key = ?"), {settingsKey::cloudFoldersOffered}));
    dialogs.answers = {QString()};
    dialogs.whileOpen = [&](const VolumeDialog &) {
        addVolume(QStringLiteral("root-Dropbox"), QStringLiteral("1234ABCD-Dropbox"), dropbox);
    };
    runWithClock(part.offerCloudFolders(), clock);
    EXPECT_EQ(rows(QStringLiteral("SELECT label FROM volumes WHERE scan_from IS NOT NULL ORDER BY id")),
        QStringList{QStringLiteral("root-Dropbox")});
    EXPECT_TRUE(part.scans.isEmpty());
}

// Drive offers queued before the first scan is done show after it, one at a time, and
// one that fails does not hold up the next.
TEST_F(FolderOffersTest, DriveOffersWaitForTheFirstScanAndRunInTurn)
{
    host.firstScan = std::make_shared<QPromise<void>>();
    host.firstScan->start();
    QStringList seen;
    part.enqueueDriveOffer([&seen]() -> QCoro::Task<> {
        seen << QStringLiteral("a begins");
        co_await sleepFor(1'000);
        seen << QStringLiteral("a ends");
    });
    const QFuture<void> failing = part.enqueueDriveOffer([&seen]() -> QCoro::Task<> {
        seen << QStringLiteral("b fails");
        throw std::runtime_error("dialog failed");
        co_return;
    });
    part.enqueueDriveOffer([&seen]() -> QCoro::Task<> {
        seen << QStringLiteral("c");
        co_return;
    });
    settle();
    EXPECT_TRUE(seen.isEmpty());
    host.firstScan->finish();
    settle();
    EXPECT_EQ(seen, QStringList{QStringLiteral("a begins")});
    clock.advance(1'000);
    settle();
    settle();
    EXPECT_EQ(seen,
        (QStringList{
            QStringLiteral("a begins"), QStringLiteral("a ends"), QStringLiteral("b fails"), QStringLiteral("c")}));
    EXPECT_TRUE(failing.isFinished());
    EXPECT_TRUE(part.offerChain().isFinished());
}
