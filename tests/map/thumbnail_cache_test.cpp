/*
 * Exercises the thumbnail cache on disk through ThumbnailService and the free cache functions:
 * where an id's path lies, what a write does when the name is taken, which temporaries go, what
 * clearing leaves, and how ffmpeg is found. The tests plant files under the fixture's `home`, run
 * one operation and compare folder listings with what should remain. A ManualClock is stepped
 * where a status text has to expire, while the age of a temporary is set on the file itself.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "kit/manual_clock.h"
#include "map/thumb_fixture.h"
#include "map/thumbnail_paths.h"
#include "map/thumbnails.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class ThumbnailCacheTest : public ThumbTest {
protected:
    // The services are locals of the test bodies, so this host outlives them.
    FakeThumbnailHost host;
};

QStringList entriesBelow(const QString &folder)
{
    QStringList all;
    QDir dir(folder);
    // Hidden entries are listed too, because a leftover temporary has a dot name such as
    // `.abc.jpg.corvanta-part` and would otherwise go unnoticed. QDir sorts by name by default, so
    // callers can compare with a fixed list.
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        all << info.fileName();
    return all;
}

} // namespace

// Cache paths follow the two-character layout; ids that could leave the cache are refused and create nothing.
TEST_F(ThumbnailCacheTest, PathsAndRefusedIds)
{
    ThumbnailService service(host);
    const QString cache = home.supportFolder() + QStringLiteral("/thumbnails");
    struct Row {
        const char *name;
        QString id;
        QString expected; // empty: refused
    };
    // A one-character id has no two-character prefix and goes under `xx`; `abc123` goes under its
    // first two characters, `ab`.
    const Row rows[] = {
        {"one character", QStringLiteral("a"), cache + QStringLiteral("/xx/a.jpg")},
        {"long id", QStringLiteral("abc123"), cache + QStringLiteral("/ab/abc123.jpg")},
        {"empty", QString(), {}},
        {"parent folder", QStringLiteral("../x"), {}},
        {"slash", QStringLiteral("a/b"), {}},
        {"backslash", QStringLiteral("a\\b"), {}},
        {"hidden", QStringLiteral(".x"), {}},
        {"nul", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected.isEmpty()) {
            EXPECT_THROW(runTask(service.thumbnailPathFor(row.id)), std::runtime_error);
        } else {
            EXPECT_EQ(runTask(service.thumbnailPathFor(row.id)), row.expected);
            // Asking for the path must already have made its parent folder, though no thumbnail is
            // written here.
            EXPECT_TRUE(QFileInfo(QFileInfo(row.expected).absolutePath()).isDir());
        }
    }
    // The accepted ids account for both folders. The next check looks one level up for a name with
    // an `x`, in case `../x` climbed out of the cache.
    EXPECT_EQ(entriesBelow(cache), (QStringList{QStringLiteral("ab"), QStringLiteral("xx")}));
    EXPECT_EQ(entriesBelow(home.supportFolder()).filter(QStringLiteral("x")), QStringList{});
}

// A cache write leaves a whole file or nothing, never its temporary; a name taken meanwhile keeps the other file.
TEST_F(ThumbnailCacheTest, WritesAreWholeAndKeepATakenName)
{
    const QString folder = home.path() + QStringLiteral("/cache/ab");
    const QString path = folder + QStringLiteral("/abc.jpg");
    EXPECT_TRUE(writeCacheFile(path, QByteArrayLiteral("first")));
    // A taken name still counts as success: the call returns true and leaves the first content in
    // place.
    EXPECT_TRUE(writeCacheFile(path, QByteArrayLiteral("second")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArrayLiteral("first"));
    EXPECT_EQ(entriesBelow(folder), QStringList{QStringLiteral("abc.jpg")});
}

// Temporaries a crash left behind go once they are two hours old; younger ones may still be written.
TEST_F(ThumbnailCacheTest, StaleTemporariesAreRemoved)
{
    const QString folder = home.path() + QStringLiteral("/thumbs/ab");
    const QString old = home.writeFile(QStringLiteral("thumbs/ab/.abc.jpg.corvanta-part"), "x");
    const QString young = home.writeFile(QStringLiteral("thumbs/ab/.abd.jpg.corvanta-part"), "x");
    const QString kept = home.writeFile(QStringLiteral("thumbs/ab/abe.jpg"), "x");
    QFile oldFile(old);
    ASSERT_TRUE(oldFile.open(QIODevice::ReadWrite));
    // Three hours back is past the two-hour limit; `young` keeps the current time. setFileTime()
    // needs an open file.
    ASSERT_TRUE(
        oldFile.setFileTime(QDateTime::currentDateTime().addSecs(-3 * 3600), QFileDevice::FileModificationTime));
    oldFile.close();
    EXPECT_EQ(removeStaleCacheTemporaries(home.path() + QStringLiteral("/thumbs"), kStaleCacheTemporaryMs), 1);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_TRUE(QFileInfo::exists(kept));
}

// Clearing without a cache folder creates none but still tells the user; with one it empties it and refreshes.
TEST_F(ThumbnailCacheTest, ClearingTheCache)
{
    ManualClock clock;
    ThumbnailService service(host);
    const QString cache = home.supportFolder() + QStringLiteral("/thumbnails");

    runTask(service.clearThumbnailCache());
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_EQ(service.thumbnailStatusText(), QStringLiteral("cleared"));
    // Steps by exactly the display time, so the text must be gone at the limit itself and not a
    // moment later.
    clock.advance(kThumbnailStatusMs);
    EXPECT_EQ(service.thumbnailStatusText(), std::nullopt);

    // This relative path has to resolve to the same folder as `cache`, or the second clear would
    // find nothing and the folder check below would fail.
    home.writeFile(QStringLiteral(".local/share/Corvanta/thumbnails/ab/abc.jpg"), "jpeg");
    const qint64 counter = service.thumbRefreshCounter();
    const qint64 generation = service.visibleThumbsGeneration();
    runTask(service.clearThumbnailCache());
    EXPECT_TRUE(QFileInfo(cache).isDir());
    EXPECT_EQ(entriesBelow(cache), QStringList{});
    EXPECT_EQ(service.thumbRefreshCounter(), counter + 1);
    EXPECT_EQ(service.visibleThumbsGeneration(), generation + 1);
}

// Without ffmpeg on PATH every call looks again and finds none; a found program is kept.
TEST_F(ThumbnailCacheTest, FfmpegIsLookedUpOnPath)
{
    const QByteArray savedPath = qgetenv("PATH");
    const QString bin = home.makeDir(QStringLiteral("bin"));
    // PATH holds just the empty `bin`, so an ffmpeg installed on the machine is not found. The
    // variable belongs to the whole process, hence the restore at the end.
    qputenv("PATH", QFile::encodeName(bin));
    ThumbnailService service(host);
    EXPECT_EQ(runTask(service.findFfmpeg()), std::nullopt);
    EXPECT_EQ(runTask(service.findFfmpeg()), std::nullopt);
    EXPECT_EQ(service.ffmpegPath(), std::nullopt);

    const QString standIn = home.writeFile(QStringLiteral("bin/ffmpeg"), "#!/bin/sh\n");
    QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(runTask(service.findFfmpeg()), standIn);
    // With the file gone, the same answer can come only from the kept result.
    QFile::remove(standIn);
    EXPECT_EQ(runTask(service.findFfmpeg()), standIn);
    qputenv("PATH", savedPath);
}
