#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/exif_jpeg.h"
#include "kit/made_videos.h"
#include "volumes/exif_location.h"
#include "volumes/metadata_workers.h"

using namespace corvanta;
using corvanta::testing::jpegWithExif;
using corvanta::testing::madeVideo;

namespace {

class MetadataWorkersTest : public ::testing::Test {
protected:
    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
    // A worker that never answers: a library stuck on a file, as far as the app can tell.
    void useStuckWorker(qint64 fileMs)
    {
        workers.setProgram(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        MetadataWorkerLimits limits;
        limits.fileMs = fileMs;
        limits.startMs = 0;
        workers.setLimits(limits);
    }

    QTemporaryDir folder;
    MetadataWorkers workers;
};

} // namespace

// The real worker reads pictures and refuses every video container, whole or cut at
// 128 KiB (the cut AVI is the one the library loops on for ever), and files that are
// not plain files, at once.
TEST_F(MetadataWorkersTest, ReadsPicturesRefusesContainers)
{
    const QString photo
        = write(QStringLiteral("a.jpg"), jpegWithExif({{"Exif.Photo.DateTimeOriginal", "2019:06:07 08:09:10"}}));
    const QString fifo = folder.filePath(QStringLiteral("pipe.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Row {
        QString name;
        QString path;
        MetadataReadStatus expected;
    };
    std::vector<Row> rows{
        {QStringLiteral("photo"), photo, MetadataReadStatus::Read},
        {QStringLiteral("text"), write(QStringLiteral("t.jpg"), QByteArray(5000, 'x')), MetadataReadStatus::NotAnImage},
        {QStringLiteral("missing"), folder.filePath(QStringLiteral("gone.jpg")), MetadataReadStatus::Unreadable},
        {QStringLiteral("fifo"), fifo, MetadataReadStatus::Unreadable},
        {QStringLiteral("folder"), folder.path(), MetadataReadStatus::Unreadable},
    };
    bool videos = false;
    for (const QString &container :
        {QStringLiteral("avi"), QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv")}) {
        const std::optional<QByteArray> movie = madeVideo(container);
        if (!movie)
            continue;
        videos = true;
        rows.push_back(
            {container, write(QStringLiteral("whole.") + container, *movie), MetadataReadStatus::NotAnImage});
        ASSERT_GT(movie->size(), 131072);
        // Under a picture's name too: the content decides.
        rows.push_back({container + QStringLiteral(" cut at 128 KiB"),
            write(QStringLiteral("cut-") + container + QStringLiteral(".jpg"), movie->left(131072)),
            MetadataReadStatus::NotAnImage});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const MetadataAnswer answer = workers.read(row.path);
        EXPECT_EQ(answer.status, row.expected) << answer.error.toStdString();
    }
    const ExifLocation read = exifLocationFromFields(workers.read(photo).fields);
    ASSERT_TRUE(read.date);
    EXPECT_EQ(read.date->toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")), QStringLiteral("2019:06:07 08:09:10"));
    EXPECT_EQ(workers.workerCount(), 1) << "one worker served every file in turn";
    if (!videos)
        GTEST_SKIP() << "ffmpeg absent: video containers not tried";
}

// A worker that does not answer within the limit is killed and the read given up; a
// worker that ends or answers garbage fails that read only; the next read gets a
// working worker again.
TEST_F(MetadataWorkersTest, BrokenWorkersCostOneRead)
{
    const QString photo = write(QStringLiteral("a.jpg"), jpegWithExif({{"Exif.Image.Make", "x"}}));
    const struct {
        const char *name;
        QString program;
        QStringList arguments;
        MetadataReadStatus expected;
    } rows[] = {
        {"silent", QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, MetadataReadStatus::TimedOut},
        {"ends at once", QStringLiteral("/bin/false"), {}, MetadataReadStatus::WorkerFailed},
        {"garbage", QStringLiteral("/bin/echo"), {QStringLiteral("garbage")}, MetadataReadStatus::WorkerFailed},
        {"no such program", QStringLiteral("/nonexistent/worker"), {}, MetadataReadStatus::WorkerFailed},
    };
    MetadataWorkerLimits brief;
    brief.fileMs = 300;
    brief.startMs = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        workers.setProgram(row.program, row.arguments);
        workers.setLimits(brief);
        EXPECT_EQ(workers.read(photo).status, row.expected);
        EXPECT_EQ(workers.workerCount(), 0) << "nothing of it is left running";
        workers.setProgram(QString());
        workers.setLimits({});
        EXPECT_EQ(workers.read(photo).status, MetadataReadStatus::Read);
    }
}

// The stop token and the shut-down end a read stuck in its worker at once, long before
// its limit; after the shut-down every read answers Stopped and no worker is left.
TEST_F(MetadataWorkersTest, StopAndShutDownEndStuckReads)
{
    const QString photo = write(QStringLiteral("a.jpg"), jpegWithExif({{"Exif.Image.Make", "x"}}));
    useStuckWorker(600'000);
    for (const bool byShutDown : {false, true}) {
        SCOPED_TRACE(byShutDown ? "shut down" : "stop token");
        std::atomic_bool stop{false};
        auto reading = std::async(std::launch::async, [&] { return workers.read(photo, &stop); });
        while (workers.workerCount() == 0)
            std::this_thread::yield();
        if (byShutDown)
            workers.shutDown();
        else
            stop = true;
        const MetadataAnswer answer = reading.get();
        EXPECT_EQ(answer.status, MetadataReadStatus::Stopped);
        EXPECT_EQ(workers.workerCount(), 0);
    }
    EXPECT_EQ(workers.read(photo).status, MetadataReadStatus::Stopped);
}
