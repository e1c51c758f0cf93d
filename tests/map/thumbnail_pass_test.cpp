/*
 * Drives ThumbnailService over a small catalogue database and checks which files get a thumbnail
 * and what is counted, logged and stored afterwards. A test adds rows with addFile() and
 * addCopy(), calls pass() and reads the outcome from the completion line, the local settings and
 * RecordingMaker, which stands in for the real thumbnail programs and notes each source. File
 * probes can be swapped in to make a copy seem present, vanish or hang. Further tests cover the
 * automatic start, a stop in mid-pass, a failing selection and the separate run for the pins of
 * the visible map area.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTimer>

#include <atomic>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "catalogue/settings_keys.h"
#include "core/detached.h"
#include "kit/manual_clock.h"
#include "kit/mount_base_fixture.h"
#include "map/thumb_fixture.h"
#include "map/thumbnails.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// A maker that writes a small file, fails for sources named in `failing`, and
// records how many jobs ran at once.
struct RecordingMaker {
    // Matched against the file name without its folder.
    QSet<QString> failing;
    int running = 0;
    int mostAtOnce = 0;
    QStringList sources;
    std::function<void()> onJob;

    // The strings are taken by value because the coroutine uses them after it has suspended, when
    // the caller's own may be gone.
    QCoro::Task<bool> make(QString source, QString destination)
    {
        ++running;
        mostAtOnce = qMax(mostAtOnce, running);
        sources << QFileInfo(source).fileName();
        // Runs after the source is noted, so a hook can go by the size of `sources`.
        if (onJob)
            onJob();
        // The suspension lets jobs of one group overlap. Without it each would finish before the
        // next began, and `mostAtOnce` would stay at 1.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        --running;
        if (failing.contains(QFileInfo(source).fileName()))
            co_return false;
        QFile file(destination);
        co_return file.open(QIODevice::WriteOnly) && file.write("jpeg") == 4;
    }
};

// A catalogue with one connected volume "Disk" and one unplugged "Gone", and a pass over it.
class ThumbnailPassTest : public ThumbTest {
protected:
    void SetUp() override
    {
        ThumbTest::SetUp();
        mounts = std::make_unique<FixtureMountBase>(home.path() + QStringLiteral("/mnt/"));
        disk = (*mounts)(QStringLiteral("Disk"));
        QDir().mkpath(disk);
        host.db = std::make_shared<CatalogueDatabase>();
        host.store = std::make_unique<SettingsStore>(*host.db);
        // Volume 1 has a folder here. Volume 2 gets a row in the table below but no entry in this
        // map, which is what makes it unplugged.
        host.roots = {{1, disk}};
        exec(QStringLiteral(
            "INSERT INTO volumes (id, label, root_path, is_backup) VALUES (1, 'Disk', '%1', 0), (2, 'Gone', '%2', 0)")
                 .arg(disk, (*mounts)(QStringLiteral("Gone"))));
        service = std::make_unique<ThumbnailService>(host);
        // The path is just an answer to the question whether ffmpeg exists; RecordingMaker does
        // not start it.
        service->setFfmpegSearch([] { return std::optional<QString>(QStringLiteral("/usr/bin/ffmpeg")); });
        // Goes through `this` at each job, so a test can change `maker.failing` or `maker.onJob`
        // after the service is built.
        service->setJobMaker(
            [this](QString source, QString destination, int) { return maker.make(source, destination); });
    }
    void TearDown() override
    {
        // The service goes first because it was built on the host whose database is closed next.
        service.reset();
        runTask(closeCatalogueDatabase(*host.db));
        ThumbTest::TearDown();
    }
    void exec(const QString &sql) { runTask(executeSql(*host.db, sql)); }
    // A file with one copy on volume 1 (written on disk unless `onDisk` is false).
    void addFile(int id, const QString &hash, const QString &name, int mediaType, qint64 createdAt, bool onDisk = true,
        qint64 size = 10)
    {
        exec(QStringLiteral(
            "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (%1, '%2', '%3', %4, %5, %6)")
                 .arg(id)
                 .arg(hash, name)
                 .arg(size)
                 .arg(mediaType)
                 .arg(createdAt));
        // The name doubles as the path of the copy, relative to the root of volume 1, where the
        // file is then created.
        addCopy(id, name, 1);
        if (onDisk) {
            QFile file(disk + QLatin1Char('/') + name);
            file.open(QIODevice::WriteOnly);
            // Sets the length without writing that much data, which keeps files of 2 GiB and more
            // quick to make.
            file.resize(size);
        }
    }
    // Without a volume id the column is NULL; the tests use that for copies whose path belongs to
    // a phone.
    void addCopy(int fileId, const QString &path, std::optional<int> volumeId, int status = 1)
    {
        exec(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (%1, 'd', '%2', %3, %4)")
                 .arg(fileId)
                 .arg(path)
                 .arg(status)
                 .arg(volumeId ? QString::number(*volumeId) : QStringLiteral("NULL")));
    }
    std::optional<QString> setting(const QString &key) { return runTask(host.store->getLocalSetting(*host.db, key)); }
    QString completionLine() const
    {
        // Takes the last completion line, as a test may run several passes, and cuts off the
        // bracketed tag so that the text starts at `Completato`. Empty when no pass has completed.
        const QStringList lines = logLines().filter(QStringLiteral("] Completato: "));
        return lines.isEmpty() ? QString() : lines.last().section(QStringLiteral("] "), 1);
    }
    // An exception from the pass comes through to the caller; FailingSelection depends on that.
    void pass() { runTask(service->preGenerateThumbnails()); }

    FakeThumbnailHost host;
    std::unique_ptr<FixtureMountBase> mounts;
    QString disk;
    RecordingMaker maker;
    std::unique_ptr<ThumbnailService> service;
};

} // namespace

// Every way a file is decided, in one pass: counts, skip lines, the retry and no idle keys.
TEST_F(ThumbnailPassTest, DecisionsCountsAndRetry)
{
    ManualClock clock;
    addFile(1, QStringLiteral("aaaa1111"), QStringLiteral("a.jpg"), 0, 7000);
    // A second copy of file 1 under a phone path; the one on the connected disk is enough for a
    // thumbnail.
    addCopy(1, QStringLiteral("/storage/emulated/0/a.jpg"), std::nullopt);
    addFile(2, QStringLiteral("bbbb2222"), QStringLiteral("b.pdf"), 3, 6000);
    addFile(3, QStringLiteral("cccc3333"), QStringLiteral("c.jpg"), 0, 5000);
    // Its volume is connected but the file is not written, so it counts as not yet present and
    // asks for the retry.
    addFile(4, QStringLiteral("dddd4444"), QStringLiteral("d.jpg"), 0, 4000, false);
    // The hash is longer than eight characters to show that the skip line prints just the first
    // eight, `eeee5555`.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (5, 'eeee5555eeee', "
                        "'p.jpg', 1, 0, 3000)"));
    addCopy(5, QStringLiteral("DCIM/p.jpg"), std::nullopt);
    // Media type 0 with an extension of another kind: the pair `photo/.mp3` is excluded, even
    // though the file is there.
    addFile(6, QStringLiteral("ffff6666"), QStringLiteral("a.mp3"), 0, 2000);
    // One byte more than 2 GiB, the limit printed in the skip line.
    addFile(7, QStringLiteral("gggg7777"), QStringLiteral("v.mp4"), 1, 1000, true, 2147483649LL);
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (8, 'hhhh8888', 'x.jpg', 1, 0)"));
    addCopy(8, QStringLiteral("/sdcard/DCIM/x.jpg"), std::nullopt);
    // One failure counts as skipped; the mark for good comes after three, as FailureCounts shows.
    maker.failing = {QStringLiteral("c.jpg")};

    pass();
    // Files 1 to 7 account for the total: 2 made, 1 skipped, 1 awaited, 1 on a phone, 1 excluded
    // and 1 too large. File 8, with a phone path and no creation time, is not among them.
    EXPECT_EQ(completionLine(),
        QStringLiteral("Completato: generati=2 giàPresenti=0 saltati=1 nonAncoraPresenti=1 soloTelefono=1 "
                       "tipoEscluso=1 troppoGrande=1 noFfmpeg=0 falliteDefinitivamente=0 (totale=7/7)"));
    EXPECT_TRUE(logged(QStringLiteral("[ThumbPreGen] SKIP solo-telefono: p.jpg (id=eeee5555, 1 copie note)")));
    EXPECT_TRUE(logged(QStringLiteral("[ThumbPreGen] SKIP tipo/ext escluso (photo/.mp3): a.mp3")));
    EXPECT_TRUE(logged(QStringLiteral("[ThumbPreGen] SKIP troppo grande (2147483649 > 2147483648): v.mp4")));
    EXPECT_TRUE(logged(QStringLiteral("[ThumbPreGen] FFmpeg: /usr/bin/ffmpeg")));
    EXPECT_TRUE(logged(QStringLiteral("[ThumbPreGen] 1 file non ancora ricevuti → retry tra 3 min")));
    EXPECT_EQ(maker.sources, (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.pdf"), QStringLiteral("c.jpg")}));
    // With a retry due the pass must leave no idle keys, or the automatic start would find a
    // reason to skip.
    EXPECT_EQ(setting(settingsKey::thumbIdleFileCount), std::nullopt);
    EXPECT_EQ(setting(settingsKey::thumbIdleCheckedAt), std::nullopt);
    EXPECT_EQ(service->thumbnailStatusText(), QStringLiteral("✓ Miniature aggiornate (7 file)"));
    EXPECT_TRUE(service->retryPending());

    clock.advance(kThumbnailRetryMs);
    EXPECT_TRUE(logged(QStringLiteral("[AutoThumb] Retry per 1 file in attesa")));
    // The retry has started another pass; the test waits for it, so that TearDown() does not
    // remove the service while it runs.
    ASSERT_TRUE(spinUntil([&] { return !service->thumbnailsRunning(); }));
}

// A copy on a volume whose folder lies outside the usual starts ("/data") is this
// computer's and gets its thumbnail; a copy without a volume at such a path stays a
// phone's.
TEST_F(ThumbnailPassTest, VolumeCopyOutsideTheUsualStartsIsLocal)
{
    // Answers for `/data` without the test having to write there: such paths exist and are 10
    // bytes long, like the sizes in the rows below. Other paths get the real disk test.
    class DataProbe final : public ThumbnailFileProbe {
    public:
        bool exists(const QString &path) const override
        {
            return path.startsWith(QStringLiteral("/data/")) || ThumbnailFileProbe::exists(path);
        }
        std::optional<qint64> length(const QString &path) const override
        {
            if (path.startsWith(QStringLiteral("/data/")))
                return 10;
            return ThumbnailFileProbe::length(path);
        }
    };
    service->setFileProbe(std::make_shared<DataProbe>());
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (3, 'data', '/', "
                        "'/data', 0)"));
    // The copy's path `2020/d.jpg` is relative, so it has to come out below this folder, the one
    // place where the probe reports it.
    host.roots.insert(3, QStringLiteral("/data"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES "
                        "(1, 'dddd1111', 'd.jpg', 10, 0, 2000), (2, 'pppp2222', 'p.jpg', 10, 0, 1000)"));
    addCopy(1, QStringLiteral("2020/d.jpg"), 3);
    // The probe says this path exists as well, so the missing volume alone makes it a phone's
    // copy.
    addCopy(2, QStringLiteral("/data/p.jpg"), std::nullopt);
    pass();
    EXPECT_EQ(maker.sources, QStringList{QStringLiteral("d.jpg")});
    EXPECT_TRUE(completionLine().contains(QStringLiteral("generati=1"))) << completionLine().toStdString();
    EXPECT_TRUE(completionLine().contains(QStringLiteral("soloTelefono=1"))) << completionLine().toStdString();
}

// Size limits are inclusive; without ffmpeg a video gets no job and counts apart; unplugged copies ask no retry.
TEST_F(ThumbnailPassTest, LimitsFfmpegAndUnpluggedDisks)
{
    struct Row {
        const char *name;
        int mediaType;
        QString file;
        qint64 size;
        bool ffmpeg;
        QString expected;
    };
    // The limits are 2 GiB for videos, 2147483648 bytes, and 200 MiB for photos, 200 * 1024 * 1024
    // = 209715200. The values at the limit must pass, and one byte more must not.
    const Row rows[] = {
        {"video at the limit", 1, QStringLiteral("v.mp4"), 2147483648LL, true, QStringLiteral("generati=1")},
        {"photo at the limit", 0, QStringLiteral("p.jpg"), 209715200LL, true, QStringLiteral("generati=1")},
        {"photo one byte over", 0, QStringLiteral("q.jpg"), 209715201LL, true, QStringLiteral("troppoGrande=1")},
        {"video without ffmpeg", 1, QStringLiteral("w.mp4"), 10, false, QStringLiteral("noFfmpeg=1")},
    };
    int id = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets an empty catalogue, so the completion line speaks of one file.
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        // A new hash for each row keeps the thumbnail made for an earlier one from deciding this
        // one.
        addFile(id, QStringLiteral("hash%1").arg(id), row.file, row.mediaType, 1000, true, row.size);
        ++id;
        // A new service carries over no ffmpeg found in an earlier row; the last row must find
        // none.
        service = std::make_unique<ThumbnailService>(host);
        if (row.ffmpeg)
            service->setFfmpegSearch([] { return std::optional<QString>(QStringLiteral("/usr/bin/ffmpeg")); });
        else
            service->setFfmpegSearch([] { return std::optional<QString>(); });
        service->setJobMaker(
            [this](QString source, QString destination, int) { return maker.make(source, destination); });
        pass();
        EXPECT_TRUE(completionLine().contains(row.expected)) << completionLine().toStdString();
        if (!row.ffmpeg) {
            EXPECT_TRUE(logged(QStringLiteral("[ThumbPreGen] FFmpeg: NON TROVATO")));
        }
        // Removed at once, as two of the rows leave files of about 200 MiB and one of 2 GiB.
        QFile::remove(disk + QLatin1Char('/') + row.file);
    }

    // The only copy is on the unplugged disk: not yet present, but no retry, and the idle keys are written.
    exec(QStringLiteral("DELETE FROM copies"));
    exec(QStringLiteral("DELETE FROM files"));
    exec(QStringLiteral(
        "INSERT INTO files (id, hash, name, size, media_type) VALUES (50, 'away5050', 'away.jpg', 1, 0)"));
    addCopy(50, QStringLiteral("away.jpg"), 2);
    pass();
    EXPECT_TRUE(completionLine().contains(QStringLiteral("nonAncoraPresenti=1"))) << completionLine().toStdString();
    // In DecisionsCountsAndRetry a file missing from a connected disk did ask for a retry. Here
    // the disk itself is away, so looking again in a few minutes is not asked for.
    EXPECT_FALSE(service->retryPending());
    EXPECT_EQ(setting(settingsKey::thumbIdleFileCount), QStringLiteral("1"));
}

// Empty and cached catalogues give their status texts and idle keys, which the automatic start then reads.
TEST_F(ThumbnailPassTest, IdleKeysAndAutomaticStart)
{
    ManualClock clock;
    pass();
    EXPECT_EQ(service->thumbnailStatusText(), QStringLiteral("✓ Miniature già aggiornate"));
    EXPECT_EQ(setting(settingsKey::thumbIdleFileCount), QStringLiteral("0"));
    clock.advance(kThumbnailStatusMs);
    EXPECT_EQ(service->thumbnailStatusText(), std::nullopt);

    addFile(1, QStringLiteral("aaaa1111"), QStringLiteral("a.jpg"), 0, 2000);
    addFile(2, QStringLiteral("bbbb2222"), QStringLiteral("b.jpg"), 0, 1000);
    pass();
    EXPECT_EQ(maker.sources.size(), 2);
    pass();
    // Both thumbnails are in the cache by now, so the third pass hands out no job and the count
    // stays at 2.
    EXPECT_EQ(maker.sources.size(), 2);
    EXPECT_EQ(service->thumbnailStatusText(), QStringLiteral("✓ Miniature aggiornate (2 file)"));
    EXPECT_EQ(setting(settingsKey::thumbIdleFileCount), QStringLiteral("2"));

    // The stored count of 2 equals the number of files, which is the first reason not to start.
    runTask(service->scheduleAutoThumbnails());
    EXPECT_TRUE(logged(QStringLiteral("[AutoThumb] Nessun file nuovo da 2 — salto avvio automatico")));
    EXPECT_EQ(service->thumbnailCountdown(), 0);

    // A third file makes the count differ, so the second reason has to answer: the last complete
    // pass is less than 12 hours old, as the clock has moved by one status time only.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (3, 'cccc3333', 'c.jpg', 1, 0)"));
    addCopy(3, QStringLiteral("c.jpg"), 1, 2);
    runTask(service->scheduleAutoThumbnails());
    EXPECT_TRUE(
        logged(QStringLiteral("[AutoThumb] Ultima scansione completa meno di 12h fa — salto avvio automatico")));
    EXPECT_EQ(service->thumbnailCountdown(), 0);

    // With both keys gone neither reason holds, and the countdown begins at 2.
    runTask(host.store->deleteLocalSetting(*host.db, settingsKey::thumbIdleFileCount));
    runTask(host.store->deleteLocalSetting(*host.db, settingsKey::thumbIdleCheckedAt));
    runTask(service->scheduleAutoThumbnails());
    EXPECT_EQ(service->thumbnailCountdown(), 2);
    // A running backup does not stop the tick from 2 to 1 but holds the countdown there: three
    // more seconds change nothing and no pass starts. Once the backup is over, the next second
    // brings 0 and the start.
    host.backup = true;
    clock.advance(1'000);
    EXPECT_EQ(service->thumbnailCountdown(), 1);
    clock.advance(3'000);
    EXPECT_EQ(service->thumbnailCountdown(), 1);
    EXPECT_FALSE(service->thumbnailsRunning());
    host.backup = false;
    clock.advance(1'000);
    EXPECT_EQ(service->thumbnailCountdown(), 0);
    EXPECT_TRUE(logged(QStringLiteral("[AutoThumb] Avvio automatico miniature dopo conto alla rovescia")));
    // Three passes were run by hand above, so the fourth completion line belongs to the automatic
    // one.
    ASSERT_TRUE(spinUntil([&] { return logLines().filter(QStringLiteral("] Completato: ")).size() == 4; }));
    ASSERT_TRUE(spinUntil([&] { return !service->thumbnailsRunning(); }));
}

// Three failures mark a file for good with one issue; a source that vanished counts nothing.
TEST_F(ThumbnailPassTest, FailureCounts)
{
    addFile(1, QStringLiteral("aaaa1111"), QStringLiteral("bad.jpg"), 0, 2000);
    addFile(2, QStringLiteral("bbbb2222"), QStringLiteral("pulled.jpg"), 0, 1000);
    maker.failing = {QStringLiteral("bad.jpg"), QStringLiteral("pulled.jpg")};
    // Takes the source away while jobs are under way, so a failure of `pulled.jpg` comes with no
    // file on the disk. In the later passes it is missing from the start, and removing it again
    // has no effect.
    maker.onJob = [this] { QFile::remove(disk + QStringLiteral("/pulled.jpg")); };
    for (int i = 0; i < 3; ++i)
        pass();
    // Keyed by hash and holding `bad.jpg` alone; the pulled file left no entry.
    EXPECT_EQ(setting(settingsKey::fileFailCounts), QStringLiteral("{\"aaaa1111\":3}"));
    const std::optional<QString> issues = setting(settingsKey::fileIssues);
    ASSERT_TRUE(issues.has_value());
    // Three failures add up to one issue, not one for each attempt.
    EXPECT_EQ(issues->count(QStringLiteral("pregenFail")), 1);
    EXPECT_TRUE(
        issues->contains(QStringLiteral("\"hash\":\"aaaa1111\",\"name\":\"bad.jpg\",\"reason\":\"pregenFail\"")));
    // From the fourth pass on the file is counted as given up.
    pass();
    EXPECT_TRUE(completionLine().contains(QStringLiteral("falliteDefinitivamente=1")))
        << completionLine().toStdString();
}

// At most four pass jobs at once; a stop while making ends after the group with no text, retry or idle keys.
TEST_F(ThumbnailPassTest, GroupsOfFourAndStop)
{
    for (int i = 1; i <= 10; ++i)
        addFile(i, QStringLiteral("hash%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("f%1.jpg").arg(i), 0, i);
    // A file missing from a connected disk would normally bring a retry, so the check below shows
    // that the stop suppresses it.
    addFile(11, QStringLiteral("miss0011"), QStringLiteral("missing.jpg"), 0, 0, false);
    maker.onJob = [this] {
        // The fifth source is the first of the second group. That group still finishes, which
        // gives 4 + 4 = 8 jobs out of 10.
        if (maker.sources.size() == 5)
            service->requestStop();
    };
    pass();
    EXPECT_EQ(maker.mostAtOnce, 4);
    EXPECT_EQ(maker.sources.size(), 8);
    EXPECT_EQ(service->thumbnailStatusText(), std::nullopt);
    EXPECT_FALSE(service->retryPending());
    EXPECT_EQ(setting(settingsKey::thumbIdleFileCount), std::nullopt);
    EXPECT_FALSE(service->thumbnailsRunning());
}

// A failing selection writes no idle keys and no tick, and the error reaches the caller.
TEST_F(ThumbnailPassTest, FailingSelection)
{
    // The settings are kept outside this table, so they can still be read after the failure.
    exec(QStringLiteral("DROP TABLE copies"));
    EXPECT_ANY_THROW(pass());
    EXPECT_EQ(setting(settingsKey::thumbIdleFileCount), std::nullopt);
    EXPECT_EQ(service->thumbnailStatusText(), std::nullopt);
    // The running mark has to be cleared on the way out of an exception too, or the service would
    // look busy from then on.
    EXPECT_FALSE(service->thumbnailsRunning());
}

namespace {

// Existence tests that hang until released, as a dying disk does.
class HangingProbe final : public ThumbnailFileProbe {
public:
    // Mutable because exists() is const and still has to take permits and set the flag.
    mutable QSemaphore release;
    // Atomic because the probe sets it away from the event loop's thread while the test polls it.
    mutable std::atomic<bool> entered{false};
    bool exists(const QString &path) const override
    {
        entered = true;
        release.acquire();
        // Hands the permit straight on, so a single release by the test frees this call and the
        // later ones.
        release.release();
        return ThumbnailFileProbe::exists(path);
    }
};

} // namespace

// The event loop keeps turning while an existence test hangs; a file vanishing between the two tests waits like one not
// yet there.
TEST_F(ThumbnailPassTest, DiskTestsStayOffTheEventLoop)
{
    addFile(1, QStringLiteral("aaaa1111"), QStringLiteral("a.jpg"), 0, 1000);
    auto probe = std::make_shared<HangingProbe>();
    service->setFileProbe(probe);
    bool done = false;
    // The lambda keeps a name because its coroutine reaches the captured variables through it
    // after suspending; a temporary would be gone by then.
    auto task = [&]() -> QCoro::Task<> {
        co_await service->preGenerateThumbnails();
        done = true;
    };
    // Started but not awaited, so the test can watch the event loop while the pass hangs.
    QCoro::Task<> running = task();
    ASSERT_TRUE(spinUntil([&] { return probe->entered.load(); }));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    // Five ticks arrive while the probe is still blocked. With the existence test on the event
    // loop's thread no tick could come.
    ASSERT_TRUE(spinUntil([&] { return ticks >= 5; }));
    EXPECT_FALSE(done);
    probe->release.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(completionLine().contains(QStringLiteral("generati=1")));

    // The existence test still finds `b.jpg`, but its length is unknown, as if it had been removed
    // between the two questions.
    class VanishingProbe final : public ThumbnailFileProbe {
        std::optional<qint64> length(const QString &path) const override
        {
            return path.endsWith(QStringLiteral("b.jpg")) ? std::nullopt : ThumbnailFileProbe::length(path);
        }
    };
    addFile(2, QStringLiteral("bbbb2222"), QStringLiteral("b.jpg"), 0, 2000);
    service->setFileProbe(std::make_shared<VanishingProbe>());
    pass();
    // `a.jpg` has its thumbnail from the first pass and counts as already present; `b.jpg` is
    // awaited and not counted as a failure.
    EXPECT_TRUE(completionLine().contains(QStringLiteral("giàPresenti=1 saltati=0 nonAncoraPresenti=1")))
        << completionLine().toStdString();
}

// A newer map area stops the older run before its next pin; the page refreshes every 20 attempts and at the end.
TEST_F(ThumbnailPassTest, VisibleAreaRun)
{
    QList<MapPin> pins;
    for (int i = 0; i < 25; ++i) {
        MapPin pin;
        pin.id = QStringLiteral("pin%1xx").arg(i);
        // No files are written for these pins; RecordingMaker notes the path and does not read it.
        pin.path = disk + QStringLiteral("/v%1.jpg").arg(i);
        pins << pin;
    }
    MapPin unmounted;
    unmounted.id = QStringLiteral("zz99");
    unmounted.path = (*mounts)(QStringLiteral("Gone/z.jpg"));
    // Placed between the others to show that a pin on an unplugged volume gets no job and does not
    // end the run.
    pins.insert(3, unmounted);
    maker.failing = {QStringLiteral("v1.jpg")};
    runTask(service->pregenerateVisibleThumbnails(pins));
    EXPECT_EQ(maker.sources.size(), 25);
    // One refresh after the 20th attempt and one at the end of the 25.
    EXPECT_EQ(host.scripts, (QStringList{QStringLiteral("bumpThumbs()"), QStringLiteral("bumpThumbs()")}));
    EXPECT_TRUE(logged(QStringLiteral("[VisPregen] FAIL jpg ") + disk + QStringLiteral("/v1.jpg")));

    // Cached now: a second run attempts nothing and refreshes once.
    host.scripts.clear();
    runTask(service->pregenerateVisibleThumbnails(pins));
    // `v1.jpg` failed and left no thumbnail, so it alone is tried again: 25 + 1 = 26. A single
    // attempt stays short of 20, which leaves just the closing refresh.
    EXPECT_EQ(maker.sources.size(), 26);
    EXPECT_EQ(host.scripts, QStringList{QStringLiteral("bumpThumbs()")});

    // A newer run started from inside the older one's first job ends the older one.
    QCoreApplication::processEvents();
    maker.sources.clear();
    QList<MapPin> fresh;
    for (int i = 0; i < 3; ++i) {
        MapPin pin;
        pin.id = QStringLiteral("new%1xx").arg(i);
        pin.path = disk + QStringLiteral("/n%1.jpg").arg(i);
        fresh << pin;
    }
    bool started = false;
    maker.onJob = [&] {
        // The flag keeps a later job from starting yet another run.
        if (!started) {
            started = true;
            // An empty area is enough to count as the newer run. It is detached because the hook
            // is a plain function and cannot await it.
            runDetached(service->pregenerateVisibleThumbnails({}));
        }
    };
    runTask(service->pregenerateVisibleThumbnails(fresh));
    // The job under way when the newer run began is `n0.jpg`; the two pins behind it are no longer
    // tried.
    EXPECT_EQ(maker.sources, QStringList{QStringLiteral("n0.jpg")});
}
