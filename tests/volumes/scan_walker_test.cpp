#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log_service.h"
#include "kit/temp_home.h"
#include "kit/unprivileged.h"
#include "volumes/scan_fixture.h"
#include "volumes/scan_walker.h"

using namespace corvanta;
using corvanta::testing::FixtureTree;

namespace {

class ScanWalkerTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override { LogService::resetForTesting(); }

    QStringList walk(const QString &root, QStringList folders = {}, bool isBackup = false, QSet<QString> mirrors = {})
    {
        WalkOptions options;
        options.scanRoot = root;
        options.scanFolders = folders.isEmpty() ? QStringList{root} : folders;
        options.isBackup = isBackup;
        options.mirrorFolderNames = mirrors;
        ScanWalker walker(options);
        QStringList found;
        while (auto next = walker.next())
            found << *next;
        return corvanta::testing::relativeSorted(found, root);
    }
};

} // namespace

// Links leaving the volume record nothing, a link back to the parent is walked once,
// a link to a sibling folder inside the volume walks it once, and case-different
// folders on a case-sensitive disk are both walked.
TEST_F(ScanWalkerTest, FollowsNothingOutsideTheRootAndWalksEveryRealFolderOnce)
{
    FixtureTree other(home.path() + QStringLiteral("/OtherVolume"));
    other.file(QStringLiteral("Pictures/p.jpg"));
    other.file(QStringLiteral("single.jpg"));

    FixtureTree vol(home.path() + QStringLiteral("/Volume"));
    vol.file(QStringLiteral("Photos/a.jpg"));
    vol.file(QStringLiteral("photos/b.jpg"));
    vol.file(QStringLiteral("Sibling/c.jpg"));
    vol.link(QStringLiteral("Photos/up"), QStringLiteral(".."));
    vol.link(QStringLiteral("Photos/toSibling"), vol.path(QStringLiteral("Sibling")));
    vol.link(QStringLiteral("elsewhere"), other.path(QStringLiteral("Pictures")));
    vol.link(QStringLiteral("one.jpg"), other.path(QStringLiteral("single.jpg")));
    vol.link(QStringLiteral("dangling.jpg"), vol.path(QStringLiteral("missing.jpg")));

    EXPECT_EQ(walk(vol.root()),
        (QStringList{
            QStringLiteral("Photos/a.jpg"), QStringLiteral("Photos/toSibling/c.jpg"), QStringLiteral("photos/b.jpg")}));
    EXPECT_TRUE(
        corvanta::testing::logLines().contains(QStringLiteral("[Scan] Collegamento fuori dal volume non seguito: %1")
                                                   .arg(vol.path(QStringLiteral("elsewhere")))));
}

// A scan folder reached through a link that leaves the scan root is not walked.
TEST_F(ScanWalkerTest, ScanFolderLinkedOutsideTheRootIsNotWalked)
{
    FixtureTree other(home.path() + QStringLiteral("/Elsewhere"));
    other.file(QStringLiteral("x.jpg"));
    FixtureTree vol(home.path() + QStringLiteral("/Home"));
    vol.file(QStringLiteral("Pictures/a.jpg"));
    vol.link(QStringLiteral("Videos"), other.root());
    EXPECT_EQ(walk(vol.root(), {vol.path(QStringLiteral("Pictures")), vol.path(QStringLiteral("Videos"))}),
        QStringList{QStringLiteral("Pictures/a.jpg")});
}

// Download folders in any case, hidden folders, mirror folders on a backup volume and
// the inside of a photo library other than originals and masters are not entered.
TEST_F(ScanWalkerTest, SkipsFoldersThatNeverHoldTheUsersMedia)
{
    FixtureTree vol(home.path() + QStringLiteral("/Volume"));
    vol.file(QStringLiteral("Download/a.jpg"));
    vol.file(QStringLiteral("x/DOWNLOADS/b.jpg"));
    vol.file(QStringLiteral(".hidden/c.jpg"));
    vol.file(QStringLiteral("Mirror/m.jpg"));
    vol.file(QStringLiteral("L.photoslibrary/resources/e.jpg"));
    vol.file(QStringLiteral("L.photoslibrary/originals/f.jpg"));
    vol.file(QStringLiteral("L.photoslibrary/Masters/g.jpg"));
    vol.file(QStringLiteral("keep.jpg"));

    EXPECT_EQ(walk(vol.root()),
        (QStringList{QStringLiteral("L.photoslibrary/Masters/g.jpg"), QStringLiteral("L.photoslibrary/originals/f.jpg"),
            QStringLiteral("Mirror/m.jpg"), QStringLiteral("keep.jpg")}));
    EXPECT_EQ(walk(vol.root(), {}, true, {QStringLiteral("mirror")}),
        (QStringList{QStringLiteral("L.photoslibrary/Masters/g.jpg"), QStringLiteral("L.photoslibrary/originals/f.jpg"),
            QStringLiteral("keep.jpg")}));
}

// A name that is not valid UTF-8 is skipped with a log line and never reaches the scan.
TEST_F(ScanWalkerTest, SkipsNamesThatAreNotUtf8)
{
    FixtureTree vol(home.path() + QStringLiteral("/Volume"));
    vol.file(QStringLiteral("ok.jpg"));
    const QByteArray bad = QFile::encodeName(vol.root()) + "/bad\xff.jpg";
    const int fd = ::open(bad.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);

    EXPECT_EQ(walk(vol.root()), QStringList{QStringLiteral("ok.jpg")});
    EXPECT_TRUE(corvanta::testing::logLines().contains(
        QStringLiteral("[Scan] Nome non UTF-8 saltato in %1: bad%FF.jpg").arg(vol.root())));
}

// A folder that cannot be listed is logged and skipped; its siblings are still walked.
TEST_F(ScanWalkerTest, UnreadableFolderIsLoggedAndSkipped)
{
    if (!corvanta::testing::continueUnprivileged())
        return;
    FixtureTree vol(home.path() + QStringLiteral("/Volume"));
    vol.file(QStringLiteral("locked/a.jpg"));
    vol.file(QStringLiteral("open/b.jpg"));
    ::chmod(QFile::encodeName(vol.path(QStringLiteral("locked"))).constData(), 0);
    EXPECT_EQ(walk(vol.root()), QStringList{QStringLiteral("open/b.jpg")});
    ::chmod(QFile::encodeName(vol.path(QStringLiteral("locked"))).constData(), 0755);
    EXPECT_TRUE(corvanta::testing::logLines().filter(QStringLiteral("[Scan] Errore accesso ")).size() == 1);
}

// The scan's path rule looks at the whole absolute path, scan root included.
TEST(ScanPathRule, SkipsByTheWholePath)
{
    const struct {
        const char *path;
        bool whatsApp;
        bool skipped;
    } rows[] = {
        {"/home/a/Pictures/.thumbs/x.jpg", false, true},
        {"/home/a/Pictures/~tmp.jpg", false, true},
        {"/media/a/D/Downloads/x.jpg", false, true},
        {"/media/a/D/x/download/y.jpg", false, true},
        {"/media/a/D/Photos.app/Contents/x.png", false, true},
        {"/media/a/D/Lib.photoslibrary/resources/x.jpg", false, true},
        {"/media/a/D/Lib.photoslibrary/originals/A/x.jpg", false, false},
        {"/media/a/D/Lib.photoslibrary/masters/x.jpg", false, false},
        {"/media/a/D/PDFelement Cloud/x.pdf", false, true},
        {"/media/a/D/WhatsApp/x.jpg", true, true},
        {"/media/a/D/WhatsApp/x.jpg", false, false},
        {"/media/a/D/Downloadable/x.jpg", false, false},
        {"/media/a/D/Photos/x.jpg", false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(isSkippedScanPath(QString::fromUtf8(row.path), row.whatsApp), row.skipped);
    }
}
