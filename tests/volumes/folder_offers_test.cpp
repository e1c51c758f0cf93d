#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QPromise>

#include <gtest/gtest.h>

#include "catalogue/settings_store.h"
#include "kit/log_lines.h"
#include "volumes/folder_offers.h"
#include "volumes/drive_watch_fixture.h"

using namespace corvanta;
using corvanta::testing::logFileLines;
using corvanta::testing::runTask;

namespace {

class FolderOffersTest : public corvanta::testing::DriveWatchTest {
protected:
    QStringList flags()
    {
        return rows(QStringLiteral("SELECT key, value FROM settings WHERE key LIKE '%offered_v1' ORDER BY key"));
    }

    // `count` photos (and as many other files) in a folder below the fixture root.
    QString mediaFolder(const QString &relative, int count)
    {
        const QString folder = root.path() + QLatin1Char('/') + relative;
        QDir().mkpath(folder);
        for (int i = 0; i < count; ++i) {
            QFile(folder + QStringLiteral("/p%1.JPG").arg(i)).open(QIODevice::WriteOnly);
            QFile(folder + QStringLiteral("/n%1.txt").arg(i)).open(QIODevice::WriteOnly);
        }
        return folder;
    }

    corvanta::testing::ScriptedVolumeDialogs dialogs;
    QTemporaryDir root; // stands for "/"
};

} // namespace

// Each offer is made once: the cloud and diverged flags are "1" before anything is
// looked for, the media flag once nothing qualified; a later start shows nothing.
TEST_F(FolderOffersTest, EachOfferIsMadeOnce)
{
    part.setSystemRootForTesting(root.path());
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

// The top-level folders with 30 photos or more are offered with their counts, largest
// first; system folders, hidden ones, folders holding the home folder, and folders a
// volume covers (itself, inside it, around it) are not counted. Accepted, each becomes a
// volume of its own and is scanned; the flag is written once the dialog was shown.
TEST_F(FolderOffersTest, MediaFoldersOfferedWithTheirCounts)
{
    const QString data = mediaFolder(QStringLiteral("data"), 30);
    const QString srv = mediaFolder(QStringLiteral("srv/photos/2021"), 45);
    mediaFolder(QStringLiteral("few"), 29);
    for (const char *skipped : {"usr", "lib64", "Proc", ".hidden", "covered", "around/inner", "inside"})
        mediaFolder(QString::fromLatin1(skipped), 40);
    mediaFolder(QStringLiteral("holder"), 40);
    const qint64 covered = addVolume(QStringLiteral("C"), QString(), root.path() + QStringLiteral("/covered"));
    part.mountVolume(covered, root.path() + QStringLiteral("/covered"));
    const qint64 inner = addVolume(QStringLiteral("I"), QString(), root.path() + QStringLiteral("/around/inner"));
    part.mountVolume(inner, root.path() + QStringLiteral("/around/inner"));
    const qint64 whole = addVolume(QStringLiteral("W"), QString(), root.path() + QStringLiteral("/inside/deeper"));
    part.mountVolume(whole, root.path() + QStringLiteral("/inside/deeper"));
    qputenv("HOME", QFile::encodeName(root.path() + QStringLiteral("/holder/ann")));
    part.setSystemRootForTesting(root.path());
    dialogs.whileOpen = [this](const VolumeDialog &) { EXPECT_TRUE(flags().filter(QStringLiteral("media")).isEmpty()); };
    dialogs.answers = {QString()};
    runWithClock(part.offerMediaFoldersScan(), clock);
    qputenv("HOME", QFile::encodeName(home.path()));

    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked.front().kind, VolumeDialog::Kind::MediaFolders);
    EXPECT_EQ(dialogs.asked.front().folderList, QStringLiteral("• srv (~45 file)\n• data (~30 file)"));
    EXPECT_TRUE(flags().contains(QStringLiteral("media_folders_scan_offered_v1|1")));
    const QStringList registered = rows(QStringLiteral(
        "SELECT label, type, root_path, scan_from, serial_number FROM volumes WHERE label IN ('data', 'srv') ORDER BY label"));
    EXPECT_EQ(registered,
        (QStringList{QStringLiteral("data|0|/|%1|").arg(data),
            QStringLiteral("srv|0|/|%1|").arg(root.path() + QStringLiteral("/srv"))}));
    EXPECT_EQ(part.scans.size(), 2);
    EXPECT_EQ(host.pinRefreshes, 1);
    EXPECT_EQ(host.mapShows, host.mapHides);
    Q_UNUSED(srv);

    // A second start offers nothing, whatever is found.
    dialogs.asked.clear();
    runWithClock(part.offerMediaFoldersScan(), clock);
    EXPECT_TRUE(dialogs.asked.empty());
}

// An install whose flag an earlier build wrote without offering gets the offer once;
// declining it, or finding nothing, is final.
TEST_F(FolderOffersTest, StubFlagGetsTheOfferOnce)
{
    runTask(executeSql(*host.database,
        QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', ?, '1')"),
        {settingsKey::mediaFoldersScanOffered}));
    mediaFolder(QStringLiteral("data"), 30);
    part.setSystemRootForTesting(root.path());
    runWithClock(part.offerMediaFoldersScan(), clock);
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_TRUE(rows(QStringLiteral("SELECT label FROM volumes WHERE label = 'data'")).isEmpty());
    EXPECT_EQ(flags().filter(QStringLiteral("media")), QStringList{QStringLiteral("media_folders_scan_offered_v1|1")});
    runWithClock(part.offerMediaFoldersScan(), clock);
    EXPECT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(logFileLines().filter(QStringLiteral("Offerta cartelle media riaperta")).size(), 1);
}

// The count follows the scan's kinds and skip rules and stops at its bounds: entries
// seen, media counted, depth; it never follows a link.
TEST(MediaFolderCount, CountsWithinItsBounds)
{
    QTemporaryDir dir;
    const auto make = [&dir](const QString &relative) {
        const QString path = dir.path() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile(path).open(QIODevice::WriteOnly);
    };
    for (const char *file : {"a.jpg", "b.MOV", "c.heic", "song.mp3", "doc.pdf", "x.txt", "noext", ".hid.jpg",
             "Downloads/d.jpg", ".cache/e.jpg", "$RECYCLE.BIN/f.jpg", "one/two/three/g.jpg", "~tmp/h.jpg"})
        make(QString::fromLatin1(file));
    QFile::link(dir.path() + QStringLiteral("/one"), dir.path() + QStringLiteral("/link"));
    struct Row {
        const char *name;
        MediaCountLimits limits;
        qint64 count;
    };
    const Row cases[] = {
        {"everything", MediaCountLimits{}, 4},
        {"two media at most", MediaCountLimits{20'000, 2, 12, 10'000}, 2},
        {"depth one", MediaCountLimits{20'000, 2'000, 1, 10'000}, 3},
    };
    for (const Row &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(countMediaFilesNow(dir.path(), row.limits), row.count);
    }
    // Entries are counted as listed, so a bound of one entry sees at most one file.
    EXPECT_LE(countMediaFilesNow(dir.path(), MediaCountLimits{1, 2'000, 12, 10'000}), 1);
    EXPECT_EQ(countMediaFilesNow(dir.path() + QStringLiteral("/link")), 0);
    EXPECT_TRUE(isSystemTopFolder(QStringLiteral("LIB32")));
    EXPECT_FALSE(isSystemTopFolder(QStringLiteral("data")));
    EXPECT_FALSE(isSystemTopFolder(QStringLiteral("Libri")));
}
