#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/camera_samples.h"
#include "kit/exif_jpeg.h"
#include "kit/made_videos.h"
#include "kit/manual_clock.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "kit/unprivileged.h"
#include "volumes/content_fingerprint.h"
#include "volumes/exif_location.h"
#include "volumes/metadata_workers.h"
#include "volumes/scan_checkpoint.h"
#include "volumes/scan_fixture.h"
#include "volumes/scan_host_fake.h"
#include "volumes/video_positions.h"
#include "volumes/volume_scan.h"

using namespace corvanta;
using corvanta::testing::FixtureTree;
using corvanta::testing::logLines;

namespace {

// A QuickTime header whose version-0 movie header says 2021-06-01 12:00:00 UTC.
QByteArray movieWithCreationTime()
{
    QByteArray bytes("\0\0\0\x14"
                     "ftypqt  \0\0\0\0qt  ",
        20);
    bytes += QByteArray("\0\0\0\x6c"
                        "moov"
                        "\0\0\0\x64"
                        "mvhd",
        16);
    bytes += QByteArray(4, '\0'); // version 0, flags
    const quint32 created = 1622548800u + 2082844800u;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += char((created >> shift) & 0xff);
    bytes += QByteArray(92, '\0');
    return bytes;
}

void setModified(const QString &path, const QDateTime &when)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

QString row(const QString &hash, const QString &name, qint64 size, qint64 created, const QString &lat,
    const QString &lng, int type)
{
    return QStringList{hash, name, QString::number(size), QString::number(created), lat, lng, QString::number(type)}
        .join(u'|');
}

class VolumeScanTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override { LogService::resetForTesting(); }

    void scan(qint64 id, const QString &root, ScanFlags request)
    {
        corvanta::testing::runWithClock(scanVolume(host, id, root, request), clock);
    }

    corvanta::testing::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(12, 0)).toMSecsSinceEpoch()};
    corvanta::testing::FakeScanHost host;
};

} // namespace

// One fixture volume compared with the catalogue: only media files outside hidden,
// download and library-internal folders are recorded, with fingerprint, date, kind and
// the volume's copy; the 0-byte file counts as processed; the scan logs its start and end.
TEST_F(VolumeScanTest, FixtureVolumeGivesTheExpectedRows)
{
    QFile sample(corvanta::testing::cameraSamples(QStringLiteral("jpg/gps/DSCN0010.jpg")));
    if (!sample.open(QIODevice::ReadOnly))
        GTEST_SKIP() << corvanta::testing::cameraSamplesAbsent(sample.fileName());
    const QByteArray aBytes = sample.readAll();
    const ExifLocation aExif = readExifLocationSync(sample.fileName());
    ASSERT_TRUE(aExif.date && aExif.lat && aExif.lng);

    FixtureTree other(home.path() + QStringLiteral("/Other"));
    const QString outside = other.file(QStringLiteral("outside.jpg"), "outside");
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    vol.file(QStringLiteral("a.jpg"), aBytes);
    const QByteArray movie = movieWithCreationTime();
    vol.file(QStringLiteral("b.mov"), movie);
    vol.file(QStringLiteral(".hidden/c.jpg"), "c");
    vol.file(QStringLiteral("Downloads/d.jpg"), "d");
    vol.file(QStringLiteral("L.photoslibrary/resources/e.jpg"), "e");
    const QString f = vol.file(QStringLiteral("L.photoslibrary/originals/f.jpg"), "f-bytes");
    vol.file(QStringLiteral("note.txt"), "text");
    vol.file(QStringLiteral("empty.jpg"), QByteArray());
    vol.link(QStringLiteral("linked.jpg"), outside);
    vol.link(QStringLiteral("elsewhere"), other.root());
    const QDateTime fTime(QDate(2020, 2, 2), QTime(10, 0));
    setModified(f, fTime);
    setModified(vol.path(QStringLiteral("a.jpg")), fTime.addDays(1));

    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    host.roots.insert(id, vol.root());
    scan(id, vol.root(), ScanFlags{false, true, true});

    const QString idText = QString::number(id);
    EXPECT_EQ(host.fileRows(),
        (QStringList{
            row(bytesFingerprint(aBytes), QStringLiteral("a.jpg"), aBytes.size(), aExif.date->toMSecsSinceEpoch(),
                QString::number(*aExif.lat, 'g', QLocale::FloatingPointShortest),
                QString::number(*aExif.lng, 'g', QLocale::FloatingPointShortest), 0),
            row(bytesFingerprint(movie), QStringLiteral("b.mov"), movie.size(), 1622548800000, QStringLiteral("null"),
                QStringLiteral("null"), 1),
            row(bytesFingerprint("f-bytes"), QStringLiteral("f.jpg"), 7, fTime.toMSecsSinceEpoch(),
                QStringLiteral("null"), QStringLiteral("null"), 0)}));
    EXPECT_EQ(host.copyRows(),
        (QStringList{QStringLiteral("%1|L.photoslibrary/originals/f.jpg|1|%1").arg(idText),
            QStringLiteral("%1|a.jpg|1|%1").arg(idText), QStringLiteral("%1|b.mov|1|%1").arg(idText)}));
    EXPECT_EQ(host.lastScanned(id), clock.epochMs());
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Scan] Avvio %1 da %2").arg(id).arg(vol.root())));
    EXPECT_EQ(lines.filter(QStringLiteral("Scansione volume completata: 4 file, errori: 0")).size(), 1);
    EXPECT_EQ(host.scanProgress.scanProcessedCount(), 4);
    EXPECT_EQ(host.scanProgress.scanAddedCount(), 3);
    EXPECT_TRUE(host.dialogs.empty());
}

// A backup volume's copies are recorded with status 0, an archive's with 1.
TEST_F(VolumeScanTest, CopyStatusFollowsTheBackupFlag)
{
    for (const bool backup : {false, true}) {
        FixtureTree vol(home.path() + (backup ? QStringLiteral("/B") : QStringLiteral("/A")));
        vol.file(QStringLiteral("x.jpg"), backup ? "backup-x" : "archive-x");
        const qint64 id = host.addVolume(backup ? QStringLiteral("B") : QStringLiteral("A"), vol.root(), backup);
        scan(id, vol.root(), ScanFlags{false, true, true});
        const auto rows = corvanta::testing::runTask(selectRows(customSelect(host.catalogue(),
            QStringLiteral("SELECT status FROM copies WHERE volume_id = ?"), {SqlVariable::withInt(id)})));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(readColumn<qint64>(rows.front(), QStringLiteral("status")), backup ? 0 : 1);
    }
}

// A volume scanned 2 h 59 min ago is skipped without force and scanned with it; a
// large volume counts 24 h.
TEST_F(VolumeScanTest, RecentScanRuleUsesTheInjectedClock)
{
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    vol.file(QStringLiteral("x.jpg"), "x");
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    const qint64 before = clock.epochMs() - (2 * 60 + 59) * 60'000;
    host.exec(QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"), {before, id});
    scan(id, vol.root(), ScanFlags{false, false, true});
    EXPECT_TRUE(host.copyRows().isEmpty());
    EXPECT_TRUE(logLines().contains(QStringLiteral("Disco già scansionato di recente, skip")));
    scan(id, vol.root(), ScanFlags{false, true, true});
    EXPECT_EQ(host.copyRows().size(), 1);

    EXPECT_FALSE(scannedRecently(before, before + 3 * 3'600'000, false));
    EXPECT_TRUE(scannedRecently(before, before + 23 * 3'600'000, true));
    EXPECT_FALSE(scannedRecently(before, before + 24 * 3'600'000, true));
    EXPECT_FALSE(scannedRecently(std::nullopt, before, false));
}

// Not idle and not immediate: the scan is put off for the retry; a backup volume is not.
TEST_F(VolumeScanTest, BusyComputerPostponesTheScan)
{
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    vol.file(QStringLiteral("x.jpg"), "x");
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    host.idle = false;
    scan(id, vol.root(), ScanFlags{});
    ASSERT_EQ(host.postponed.size(), 1u);
    EXPECT_EQ(host.postponed.front(), std::make_pair(id, vol.root()));
    EXPECT_TRUE(host.copyRows().isEmpty());
    EXPECT_TRUE(logLines().contains(QStringLiteral("Sistema non idle, rimando scansione disco")));
}

// Resume: with a checkpoint at X only the files after X are fingerprinted; a lastPath
// the walk never meets indexes everything instead of nothing.
TEST_F(VolumeScanTest, ResumesAfterTheCheckpointOrFromTheStart)
{
    const struct {
        const char *lastPath;
        QStringList expectedNames;
    } cases[] = {
        {"2.jpg", {QStringLiteral("3.jpg"), QStringLiteral("4.jpg")}},
        {"gone/missing.jpg",
            {QStringLiteral("1.jpg"), QStringLiteral("2.jpg"), QStringLiteral("3.jpg"), QStringLiteral("4.jpg")}},
    };
    int round = 0;
    for (const auto &c : cases) {
        FixtureTree vol(home.path() + QStringLiteral("/Disk%1").arg(++round));
        for (int i = 1; i <= 4; ++i)
            vol.file(QStringLiteral("%1.jpg").arg(i), QStringLiteral("%1-%2").arg(round).arg(i).toUtf8());
        vol.file(QStringLiteral("0-known.jpg"), "known");
        const qint64 id = host.addVolume(QStringLiteral("Disk%1").arg(round), vol.root());
        host.exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, 'known', 5, 0)"),
            {QStringLiteral("known%1").arg(round)});
        host.exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                 "SELECT id, ?, '0-known.jpg', 1, ? FROM files WHERE hash = ?"),
            {QString::number(id), id, QStringLiteral("known%1").arg(round)});
        ASSERT_TRUE(ScanCheckpoint(id).write(QString::fromUtf8(c.lastPath), 2));

        scan(id, vol.root(), ScanFlags{false, true, false});
        QStringList names;
        for (const QString &line : host.copyRows())
            if (line.section(u'|', 3) == QString::number(id) && !line.contains(QLatin1String("known")))
                names << line.section(u'|', 1, 1);
        EXPECT_EQ(names, c.expectedNames) << c.lastPath;
        EXPECT_FALSE(QFile::exists(ScanCheckpoint(id).filePath()));
    }
}

// A stopped scan keeps last_scanned as it was and shows no dialog.
TEST_F(VolumeScanTest, StoppedScanLeavesLastScanned)
{
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    vol.file(QStringLiteral("x.jpg"), "x");
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    host.scanProgress.requestCancel();
    scan(id, vol.root(), ScanFlags{true, true, true});
    EXPECT_EQ(host.lastScanned(id), std::nullopt);
    EXPECT_TRUE(host.copyRows().isEmpty());
    EXPECT_TRUE(host.dialogs.empty());
}

// A scan root that is not a path of this computer, or one of the kernel's pseudo
// file systems, is refused with its log line.
TEST_F(VolumeScanTest, RefusesAForeignPath)
{
    for (const char *root : {"C:\\Photos", "/proc", "/sys/class"}) {
        SCOPED_TRACE(root);
        scan(9, QString::fromLatin1(root), ScanFlags{false, true, true});
        EXPECT_TRUE(logLines().contains(
            QStringLiteral("[Scan] RIFIUTATO 9: \"%1\" non è un percorso del Mac").arg(QLatin1String(root))));
    }
}

// Video containers cut at 128 KiB (a RIFF one is what the metadata library loops on
// for ever) beside photos: the scan ends, every file is catalogued, the photos with
// their EXIF dates, and nothing counts as an error.
TEST_F(VolumeScanTest, CutVideoContainersNeverStallTheScan)
{
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    const QDateTime photoDate(QDate(2019, 6, 7), QTime(8, 9, 10));
    vol.file(QStringLiteral("a.jpg"),
        corvanta::testing::jpegWithExif({{"Exif.Photo.DateTimeOriginal", "2019:06:07 08:09:10"}}));
    vol.file(QStringLiteral("z.jpg"),
        corvanta::testing::jpegWithExif(
            {{"Exif.Photo.DateTimeOriginal", "2019:06:07 08:09:10"}, {"Exif.Image.Make", "z"}}));
    QStringList videos;
    for (const QString &container : {QStringLiteral("avi"), QStringLiteral("mp4"), QStringLiteral("mkv")}) {
        const std::optional<QByteArray> movie = corvanta::testing::madeVideo(container);
        if (!movie)
            GTEST_SKIP() << "ffmpeg absent";
        ASSERT_GT(movie->size(), 131072);
        vol.file(QStringLiteral("m/cut.") + container, movie->left(131072));
        videos << QStringLiteral("cut.") + container;
    }
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    scan(id, vol.root(), ScanFlags{false, true, true});

    QStringList names;
    for (const QString &line : host.fileRows())
        names << line.section(u'|', 1, 1);
    names.sort();
    QStringList expected = QStringList{QStringLiteral("a.jpg"), QStringLiteral("z.jpg")} + videos;
    expected.sort();
    EXPECT_EQ(names, expected);
    for (const QString &line : host.fileRows()) {
        if (line.section(u'|', 1, 1).endsWith(QLatin1String(".jpg"))) {
            EXPECT_EQ(line.section(u'|', 3, 3).toLongLong(), photoDate.toMSecsSinceEpoch()) << line.toStdString();
        }
    }
    EXPECT_EQ(logLines().filter(QStringLiteral("Scansione volume completata: 5 file, errori: 0")).size(), 1);
    EXPECT_TRUE(host.dialogs.empty());
    EXPECT_EQ(MetadataWorkers::shared().workerCount(), 0) << "no worker waits idle after the scan";
}

namespace {

// The shared metadata workers replaced by ones that never answer, for one test.
class StuckMetadataWorkers {
public:
    explicit StuckMetadataWorkers(qint64 fileMs)
        : m_limits(MetadataWorkers::shared().limits())
    {
        MetadataWorkers::shared().setProgram(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        MetadataWorkerLimits limits = m_limits;
        limits.fileMs = fileMs;
        limits.startMs = 0;
        MetadataWorkers::shared().setLimits(limits);
    }
    ~StuckMetadataWorkers()
    {
        MetadataWorkers::shared().setProgram(QString());
        MetadataWorkers::shared().setLimits(m_limits);
    }
    StuckMetadataWorkers(const StuckMetadataWorkers &) = delete;
    StuckMetadataWorkers &operator=(const StuckMetadataWorkers &) = delete;

private:
    MetadataWorkerLimits m_limits;
};

} // namespace

// A file whose metadata reading takes longer than the limit is given up: it is still
// catalogued (dated by its modification time), logged once and counted as a file the
// scan could not read, and the scan goes on to its end.
TEST_F(VolumeScanTest, SlowMetadataIsGivenUp)
{
    const StuckMetadataWorkers stuck(200);
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    const QDateTime modified(QDate(2020, 2, 2), QTime(10, 0));
    for (const char *name : {"a.jpg", "b.jpg", "c.mov"}) {
        const QString path = vol.file(QString::fromLatin1(name), QByteArray("bytes of ") + name);
        setModified(path, modified);
    }
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    scan(id, vol.root(), ScanFlags{false, true, true});

    EXPECT_EQ(host.fileRows().size(), 3);
    for (const QString &line : host.fileRows())
        EXPECT_EQ(line.section(u'|', 3, 3).toLongLong(), modified.toMSecsSinceEpoch()) << line.toStdString();
    const QStringList givenUp = logLines().filter(QStringLiteral("[Scan] Metadati non letti "));
    EXPECT_EQ(givenUp.size(), 3);
    EXPECT_TRUE(givenUp.value(0).endsWith(QStringLiteral(": nessuna risposta entro 200 ms")))
        << givenUp.value(0).toStdString();
    EXPECT_EQ(logLines().filter(QStringLiteral("Scansione volume completata: 3 file, errori: 3")).size(), 1);
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_FALSE(host.dialogs.front().driveDisconnected);
    EXPECT_EQ(host.lastScanned(id), clock.epochMs());
}

// Stop while every worker is stuck on a file ends the scan at once: the reads are
// abandoned, not waited out to their limit (ten minutes here), and none is logged as
// given up.
TEST_F(VolumeScanTest, StopEndsAScanStuckOnMetadata)
{
    const StuckMetadataWorkers stuck(600'000);
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    for (int i = 0; i < 40; ++i)
        vol.file(QStringLiteral("%1.jpg").arg(i), QByteArray::number(i));
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    host.scanProgress.markStarted();

    bool ended = false;
    auto running = [](corvanta::testing::FakeScanHost &h, qint64 volume, QString root, bool &done) -> QCoro::Task<> {
        QCoro::Task<> scanning = scanVolume(h, volume, root, ScanFlags{false, true, true});
        co_await std::move(scanning);
        done = true;
    }(host, id, vol.root(), ended);
    QElapsedTimer limit;
    limit.start();
    while (MetadataWorkers::shared().workerCount() < kScanJobsInFlight && limit.elapsed() < 60'000) {
        clock.runDue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_EQ(MetadataWorkers::shared().workerCount(), kScanJobsInFlight) << "every worker is stuck on a file";
    host.scanProgress.requestCancel();
    while (!ended && limit.elapsed() < 60'000) {
        clock.runDue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(logLines().filter(QStringLiteral("[Scan] Metadati non letti ")).isEmpty());
    EXPECT_EQ(host.lastScanned(id), std::nullopt) << "a stopped scan is not a complete one";
    EXPECT_TRUE(host.dialogs.empty());
    EXPECT_EQ(MetadataWorkers::shared().workerCount(), 0);
}

// Video positions come only from real movie containers and only on the globe: an
// ".mp4" that is an HLS playlist or a concat script naming a located movie gives no
// position, nor does a location tag off the globe.
TEST_F(VolumeScanTest, VideoPositionsOnlyFromRealMovies)
{
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    const std::optional<QByteArray> located
        = corvanta::testing::madeVideo(QStringLiteral("mp4"), QStringLiteral("+45.5000+012.2500/"));
    const std::optional<QByteArray> offGlobe
        = corvanta::testing::madeVideo(QStringLiteral("mp4"), QStringLiteral("+99999.0+99999.0/"));
    if (!located || !offGlobe || QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        GTEST_SKIP() << "ffmpeg absent";
    const QString source = vol.file(QStringLiteral("a-located.mp4"), *located);
    vol.file(QStringLiteral("b-off-globe.mp4"), *offGlobe);
    vol.file(QStringLiteral("c-hls.mp4"),
        "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + QFile::encodeName(source) + "\n#EXT-X-ENDLIST\n");
    vol.file(QStringLiteral("d-concat.mp4"), "ffconcat version 1.0\nfile " + QFile::encodeName(source) + "\n");
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    host.roots.insert(id, vol.root());
    scan(id, vol.root(), ScanFlags{false, true, true});

    VideoPositionReader reader;
    VideoPositionScope positions;
    positions.catalogue = &host.catalogue();
    positions.homeExists = [] { return true; };
    positions.volumeRoots = host.roots;
    corvanta::testing::runWithClock(reader.readVideoLocations(positions), clock);
    EXPECT_EQ(host.rowsAsText(QStringLiteral("SELECT name, lat, lng FROM files ORDER BY name")),
        (QStringList{QStringLiteral("a-located.mp4|45.5|12.25"), QStringLiteral("b-off-globe.mp4|null|null"),
            QStringLiteral("c-hls.mp4|null|null"), QStringLiteral("d-concat.mp4|null|null")}));
}

// A file gone before its size is read is reported as unreadable, not as a scan error;
// a file that cannot be read is a scan error.
TEST(IndexFileJob, ReportsMissingAndUnreadableFiles)
{
    if (!corvanta::testing::continueUnprivileged())
        return;
    const auto missing = indexFileJob(
        QStringLiteral("/tmp/definitely/missing.jpg"), QStringLiteral("missing.jpg"), QStringLiteral("photo"), 0);
    EXPECT_EQ(missing.kind, FileJobOutcome::Kind::Unreadable);
    EXPECT_FALSE(missing.error.isEmpty());
    corvanta::testing::TempHome home;
    const QString locked = home.writeFile(QStringLiteral("locked.jpg"), "bytes");
    ::chmod(QFile::encodeName(locked).constData(), 0);
    EXPECT_EQ(indexFileJob(locked, QStringLiteral("locked.jpg"), QStringLiteral("photo"), 0).kind,
        FileJobOutcome::Kind::Failed);
}

// The end-of-scan dialog texts, for an interrupted and for a completed scan.
TEST(ScanEndDialogText, CountsUnreadableFiles)
{
    const ScanEndDialog gone = scanEndDialog(true, QStringLiteral("Foto"), 1);
    EXPECT_EQ(gone.title, QStringLiteral("Disco disconnesso — scansione interrotta"));
    EXPECT_EQ(gone.message,
        QStringLiteral("Il disco \"Foto\" si è disconnesso durante la scansione (1 file non leggibile).\n\n"
                       "I file già letti sono stati indicizzati.\n"
                       "Riconnetti il disco e riavvia la scansione per completare l'indicizzazione."));
    const ScanEndDialog some = scanEndDialog(false, QStringLiteral("Foto"), 3);
    EXPECT_EQ(some.title, QStringLiteral("Errori di lettura durante la scansione"));
    EXPECT_TRUE(some.message.startsWith(QStringLiteral("Scansione \"Foto\" completata con 3 file non leggibili (")));
}

// The checkpoint moves after each written batch; after a failed batch it never moves
// again in that scan, so the lost rows are found by the next one.
TEST_F(VolumeScanTest, FailedBatchStopsTheCheckpoint)
{
    for (const bool failFirstBatch : {false, true}) {
        FixtureTree vol(home.path() + (failFirstBatch ? QStringLiteral("/Failing") : QStringLiteral("/Fine")));
        for (int i = 0; i < 1001; ++i)
            vol.file(QStringLiteral("%1/%2.jpg").arg(i / 100).arg(i, 4, 10, QLatin1Char('0')),
                QStringLiteral("%1-%2").arg(failFirstBatch).arg(i).toUtf8());
        const qint64 id
            = host.addVolume(failFirstBatch ? QStringLiteral("Failing") : QStringLiteral("Fine"), vol.root());
        host.exec(QStringLiteral("DROP TRIGGER IF EXISTS refuse"));
        if (failFirstBatch)
            host.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON copies WHEN NEW.path = '0/0000.jpg' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        const ScanCheckpoint checkpoint(id);
        bool checkpointSeen = false;
        host.onRedraw = [&] { checkpointSeen = checkpointSeen || QFile::exists(checkpoint.filePath()); };
        scan(id, vol.root(), ScanFlags{false, true, true});
        host.onRedraw = nullptr;
        EXPECT_EQ(checkpointSeen, !failFirstBatch);
        EXPECT_EQ(logLines().filter(QStringLiteral("[Scan] Errore batch: ")).size(), failFirstBatch ? 1 : 0);
        EXPECT_FALSE(QFile::exists(checkpoint.filePath()));
    }
}

// Something taken away at the first progress report of a 600-file scan: a disk
// unmounted (its mount point left behind, empty), a system-disk scan folder moved
// away, or one not yet read file deleted. The first two stop the scan with the
// disconnected-drive dialog and leave last_scanned as it was; a lone vanished file is
// an error of a scan that still completes.
TEST_F(VolumeScanTest, DiskOrFolderGoneMidScan)
{
    const qint64 earlier = clock.epochMs() - 10 * 86'400'000LL;
    const corvanta::testing::FixtureMountBase mountBase(home.path() + QStringLiteral("/mnt/"));
    enum class Gone {
        Disk,
        ScanFolder,
        OneFile
    };
    const struct {
        const char *name;
        Gone gone;
    } cases[] = {
        {"disk unmounted", Gone::Disk}, {"scan folder moved", Gone::ScanFolder}, {"one file deleted", Gone::OneFile}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString label = QString::fromLatin1(c.name).section(u' ', 0, 1).replace(u' ', u'-');
        const QString root = c.gone == Gone::Disk ? mountBase(label) : home.path() + QStringLiteral("/") + label;
        FixtureTree vol(root);
        for (int i = 0; i < 600; ++i)
            vol.file(QStringLiteral("a/%1.jpg").arg(i, 4, 10, QLatin1Char('0')),
                QStringLiteral("%1-%2").arg(label).arg(i).toUtf8());
        const qint64 id = host.addVolume(label, root);
        host.exec(QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"), {earlier, id});
        host.dialogs.clear();
        bool done = false;
        const qint64 before = host.scanProgress.scanProcessedCount();
        host.onRedraw = [&] {
            if (host.scanProgress.scanProcessedCount() < before + 100 || std::exchange(done, true))
                return;
            if (c.gone == Gone::OneFile) {
                ASSERT_TRUE(QFile::remove(vol.path(QStringLiteral("a/0599.jpg"))));
                return;
            }
            ASSERT_TRUE(QDir().rename(root, root + QStringLiteral("-away")));
            if (c.gone == Gone::Disk) {
                ASSERT_TRUE(QDir().mkpath(root)); // the mount point outlives the unmount
            }
        };
        scan(id, root, ScanFlags{false, true, true});
        host.onRedraw = nullptr;

        const QStringList ends = logLines().filter(QStringLiteral("Scansione volume "));
        ASSERT_FALSE(ends.isEmpty());
        ASSERT_EQ(host.dialogs.size(), 1u);
        if (c.gone == Gone::OneFile) {
            EXPECT_TRUE(ends.last().endsWith(QStringLiteral("Scansione volume completata: 600 file, errori: 1")));
            EXPECT_FALSE(host.dialogs.front().driveDisconnected);
            EXPECT_EQ(host.lastScanned(id), clock.epochMs());
            continue;
        }
        EXPECT_TRUE(ends.last().contains(QStringLiteral("Scansione volume interrotta: "))) << ends.last().toStdString();
        EXPECT_TRUE(host.dialogs.front().driveDisconnected);
        EXPECT_EQ(host.dialogs.front().title, QStringLiteral("Disco disconnesso — scansione interrotta"));
        EXPECT_EQ(host.lastScanned(id), earlier);
        EXPECT_EQ(logLines().filter(QStringLiteral("non accessibile — scan interrotta")).size(),
            c.gone == Gone::Disk ? 1 : 2);
    }
}

// "Mare\2019.jpg" is one file name on this system: it is stored with its backslash,
// and a full rescan finds it again and keeps its row.
TEST_F(VolumeScanTest, BackslashStaysPartOfTheName)
{
    FixtureTree vol(home.path() + QStringLiteral("/Slash"));
    vol.file(QStringLiteral("Foto/Mare\\2019.jpg"), "sea");
    const qint64 id = host.addVolume(QStringLiteral("Slash"), vol.root());
    const QStringList expected{QStringLiteral("%1|Foto/Mare\\2019.jpg|1|%1").arg(id)};
    scan(id, vol.root(), ScanFlags{false, true, true});
    EXPECT_EQ(host.copyRows(), expected);
    scan(id, vol.root(), ScanFlags{true, true, true});
    EXPECT_EQ(host.copyRows(), expected);
    EXPECT_TRUE(logLines().filter(QStringLiteral("Riga DB rimossa")).isEmpty());
}

namespace {

// Records the refreshes a scan asks for, in order.
class RefreshRecordingHost final : public corvanta::testing::FakeScanHost {
public:
    QCoro::Task<> refreshPins() override
    {
        refreshes << QStringLiteral("full");
        co_return;
    }
    QCoro::Task<> refreshNewPins() override
    {
        refreshes << QStringLiteral("new");
        co_return;
    }
    QCoro::Task<> refreshCounts() override
    {
        refreshes << QStringLiteral("counts");
        co_return;
    }
    QCoro::Task<> refreshChangedPins(QList<qint64> fileIds) override
    {
        std::sort(fileIds.begin(), fileIds.end());
        fileIds.erase(std::unique(fileIds.begin(), fileIds.end()), fileIds.end());
        refreshes << QStringLiteral("changed %1").arg(fileIds.size());
        changedIds = fileIds;
        co_return;
    }
    QStringList refreshes;
    QList<qint64> changedIds;
};

} // namespace

// A scan of more than 2,000 files shows its new files' pins as it goes. When it only
// added rows, it ends by adding the last ones and the counts; when it changed rows that
// were there before (the same files found again under a second volume), those files'
// pins are read again by id, every changed file once; only a failed batch, whose changes
// are not known, ends with one full refresh.
TEST(VolumeScanRefreshes, ChangedRowsAreReadAgainByIdAtTheEnd)
{
    corvanta::testing::TempHome tempHome;
    LogService::resetForTesting();
    LogService::initSync();
    corvanta::testing::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(12, 0)).toMSecsSinceEpoch()};
    RefreshRecordingHost host;
    FixtureTree vol(tempHome.path() + QStringLiteral("/Foto"));
    // Batches of 500 are written as the walk goes: the fifth ends past the first mark.
    for (int i = 0; i < 2600; ++i)
        vol.file(QStringLiteral("%1/%2.jpg").arg(i / 100).arg(i, 4, 10, QLatin1Char('0')), QByteArray::number(i));
    struct Case {
        const char *name;
        bool failingBatch;
        QStringList endsWith;
    };
    const Case cases[] = {
        {"first scan, new rows only", false, {"new", "counts"}},
        {"the same files again under another volume", false, {"new", "changed 2600", "counts"}},
        {"a batch that fails", true, {"full"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.refreshes.clear();
        if (c.failingBatch)
            host.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON copies WHEN NEW.path = '13/1300.jpg' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        const qint64 id = host.addVolume(QString::fromLatin1(c.name), vol.root());
        corvanta::testing::runWithClock(scanVolume(host, id, vol.root(), ScanFlags{false, true, true}), clock);
        ASSERT_GE(host.refreshes.size(), 2);
        EXPECT_EQ(host.refreshes.first(), QStringLiteral("new"));
        EXPECT_EQ(host.refreshes.mid(host.refreshes.size() - c.endsWith.size()), c.endsWith);
        EXPECT_EQ(host.refreshes.count(QStringLiteral("full")), c.failingBatch ? 1 : 0);
    }
    // Every file of the first volume, by its id.
    EXPECT_EQ(host.changedIds.size(), 2600);
    EXPECT_EQ(host.rowsAsText(QStringLiteral("SELECT MIN(id), MAX(id) FROM files")),
        QStringList{QStringLiteral("%1|%2").arg(host.changedIds.first()).arg(host.changedIds.last())});
    LogService::resetForTesting();
}

// Mid-scan pin refreshes never overlap and wait four times their last duration, so
// their share of a scan stays bounded however long each one gets.
TEST(PinRefreshPaceTest, SpacesRefreshesByTheirCost)
{
    PinRefreshPace pace;
    EXPECT_TRUE(pace.mayStart(0));
    pace.started(0);
    EXPECT_FALSE(pace.mayStart(10'000));
    pace.ended(1'000); // took 1 s
    EXPECT_FALSE(pace.mayStart(4'999));
    EXPECT_TRUE(pace.mayStart(5'000));
    pace.started(5'000);
    pace.ended(5'010); // a quick one shortens the wait again
    EXPECT_TRUE(pace.mayStart(5'050));
}
