// Thumbnail makers and the background pass, in one run.
//  1. 100 generated 24-megapixel JPEGs to 200-pixel thumbnails (quality 85), four at a
//     time, by our makers and by vipsthumbnail in four processes over quarters
//     (VIPS_CONCURRENCY=1). Prints both rates, the ratio (target at least 0.8), files per
//     second per core in use (target at least 4) and the peak of the summed PSS of this
//     program and its thumbnailers, sampled every 20 ms (target under 150 MB).
//  2. A pass over 10,000 12-megapixel photos (hard links to 200) with real
//     thumbnailers: files per second and the longest stall of a 10-ms probe timer
//     (target under 50 ms).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/completer.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "kit/bench_home.h"
#include "map/thumbnail_host.h"
#include "map/thumbnail_makers.h"
#include "map/thumbnailer_pool.h"
#include "map/thumbnails.h"
#include "platform/mount_bases.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kLargePhotos = 100;
constexpr int kPassPhotos = 10000;
constexpr int kPassDistinct = 200;
constexpr int kWorkers = 4;

// A photo-like picture: smooth light with fine grain, so it compresses as camera files do.
void writePhoto(const QString &path, int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor::fromHsv(int(random.bounded(360)), 120, 220));
    gradient.setColorAt(1, QColor::fromHsv(int(random.bounded(360)), 200, 60));
    painter.fillRect(image.rect(), gradient);
    // Painting has to end before the loop below writes to the pixels directly.
    painter.end();
    for (int y = 0; y < height; ++y) {
        // Format_RGB32 stores each pixel as one 32-bit QRgb, which is what makes this cast valid.
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The lowest six bits give 0 to 63, so the grain runs from -32 to 31. One value goes
            // to all three channels and changes the brightness, not the hue; the clamp keeps 250 +
            // 20 at 255.
            const int grain = int(random.generate() & 63) - 32;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + grain, 0, 255), std::clamp(qGreen(p) + grain, 0, 255),
                std::clamp(qBlue(p) + grain, 0, 255));
        }
    }
    if (!image.save(path, "JPEG", 85))
        qFatal("cannot write %s", qPrintable(path));
}

QStringList generatePhotos(const QString &folder, int count, int width, int height)
{
    QDir().mkpath(folder);
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths << folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
    // Pictures are written on several threads, and the call returns when the last is done, so the
    // lambda may refer to the arguments. Each seed comes from the file's path, which gives the
    // files different contents.
    QtConcurrent::blockingMap(
        paths, [&](const QString &path) { writePhoto(path, width, height, quint32(qHash(path))); });
    return paths;
}

// Answers 0 for a process that cannot be read, which happens when a child ends between being
// listed and being looked up. PSS splits shared pages among their users, so the values of several
// processes can be added without counting a page twice.
qint64 pssKb(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The colon keeps lines such as "Pss_Anon:" out. "Pss:   1234 kB" gives 1234.
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// This program and its children, every 20 ms, on its own thread.
class PssSampler {
public:
    PssSampler()
        : m_thread([this] {
            while (!m_stop) {
                qint64 total = pssKb(getpid());
                // This is the main thread's own list of children, so a thumbnailer has to be
                // started from that thread to be counted.
                const QString children = QStringLiteral("/proc/%1/task/%1/children").arg(getpid());
                QFile file(children);
                if (file.open(QIODevice::ReadOnly)) {
                    for (const QByteArray &child : file.readAll().split(' ')) {
                        if (!child.trimmed().isEmpty())
                            total += pssKb(pid_t(child.trimmed().toInt()));
                    }
                }
                m_peak = std::max<qint64>(m_peak, total);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        })
    { }
    ~PssSampler()
    {
        // The flag must be set before the join, or the loop would never end. The wait is about one
        // 20 ms sleep at most, plus a reading.
        m_stop = true;
        m_thread.join();
    }
    double peakMb() const { return m_peak / 1024.0; }

private:
    // The flag and the peak are declared before the thread because members are initialised in that
    // order, and the thread reads both as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_peak{0};
    std::thread m_thread;
};

// Four jobs in flight at all times, as four vipsthumbnail processes keep four cores busy.
QCoro::Task<> makeOne(ThumbnailMakers &makers, QString source, QString destination, int &left, Completer &done)
{
    const bool made = co_await makers.makeShellThumbnail(source, destination, 200, ThumbnailerLane::Pass);
    if (!made)
        qFatal("a thumbnail failed: %s", qPrintable(source));
    if (--left == 0)
        done.complete();
}

QCoro::Task<> makeAll(ThumbnailMakers &makers, QStringList sources, QString outFolder)
{
    // The full count is set before any job starts, so one that finishes at once cannot bring it to
    // zero early. The list must not be empty, as only a job completes done.
    int left = int(sources.size());
    Completer done;
    // All jobs are started without waiting in between; the loop itself sets no limit on how many
    // run together.
    for (qsizetype i = 0; i < sources.size(); ++i)
        runDetached(makeOne(makers, sources[i], outFolder + QStringLiteral("/%1.jpg").arg(i), left, done));
    QFuture<void> finished = done.future();
    co_await finished;
}

double vipsthumbnailSeconds(const QStringList &sources, const QString &outFolder)
{
    QElapsedTimer timer;
    timer.start();
    QList<QProcess *> processes;
    // Rounded up so that no file is left over: 100 files give 25 for each process, and 10 would
    // give 3, 3, 3 and 1.
    const qsizetype quarter = (sources.size() + kWorkers - 1) / kWorkers;
    for (int w = 0; w < kWorkers; ++w) {
        auto *process = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // One thread for each process, so that four processes stand against four workers.
        env.insert(QStringLiteral("VIPS_CONCURRENCY"), QStringLiteral("1"));
        process->setProcessEnvironment(env);
        QStringList arguments{QStringLiteral("-s"), QStringLiteral("200"), QStringLiteral("-o"),
            outFolder + QStringLiteral("/%s.jpg[Q=85,strip]")};
        arguments += sources.mid(w * quarter, quarter);
        process->start(QStringLiteral("vipsthumbnail"), arguments);
        processes << process;
    }
    // Waiting for them in turn still measures the slowest, because all four are already running.
    // The time includes their start-up.
    for (QProcess *process : processes) {
        process->waitForFinished(-1);
        if (process->exitCode() != 0)
            qFatal("vipsthumbnail failed: %s", process->readAllStandardError().constData());
        delete process;
    }
    return timer.elapsed() / 1000.0;
}

// The controller around the pass: nothing on screen but the probe, a quiet computer.
class BenchHost final : public ThumbnailHost {
public:
    // The store is built on this database, so db is declared first and is destroyed after it.
    std::shared_ptr<CatalogueDatabase> db;
    std::unique_ptr<SettingsStore> store;
    VolumeRootMap roots;
    bool homeExists() const override { return true; }
    void redraw(const std::function<void()> &change) override { change(); }
    std::shared_ptr<CatalogueDatabase> catalogue() const override { return db; }
    const SettingsStore *settings() const override { return store.get(); }
    VolumeRootMap volumeRoots() const override { return roots; }
    bool phoneSyncActive() const override { return false; }
    bool backupRunning() const override { return false; }
    bool mirrorRunning() const override { return false; }
    QCoro::Task<> addFileIssue(QString, QString, QString, QString) override { co_return; }
    QCoro::Task<> refreshPins() override { co_return; }
    void runMapScript(const QString &) override { }
    QString thumbnailsClearedText() const override { return {}; }
};

// Built outside the coroutine: g++ 12 rejects a string literal's static data inside one.
std::pair<QString, QString> catalogueRows(int start, int end)
{
    QStringList files;
    QStringList copies;
    for (int i = start; i < end; ++i) {
        // Ids start at 1 while i starts at 0. The copy's path uses i padded to five digits,
        // exactly as main names the links: i = 7 gives file 8 with path IMG_00007.jpg.
        files << QStringLiteral("(%1, 'hash%1', 'IMG_%1.jpg', 1000, 0, %2)").arg(i + 1).arg(1'700'000'000'000LL + i);
        copies << QStringLiteral("(%1, 'd', 'IMG_%2.jpg', 1, 1)").arg(i + 1).arg(i, 5, 10, QLatin1Char('0'));
    }
    return {QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES ")
            + files.join(QLatin1Char(',')),
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES ")
            + copies.join(QLatin1Char(','))};
}

// The volume goes in first, then each batch of files before its copies, since a copy names both by
// id. root serves as both root_path and scan_from.
QCoro::Task<> fillCatalogue(CatalogueDatabase &db, const QString &root)
{
    const SqlArgs args{root, root};
    QCoro::Task<> volume = executeSql(db,
        QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (1, 'Disk', ?, ?, 0)"),
        args);
    co_await std::move(volume);
    // Rows go in as twenty statements of 500 rather than 10,000 single ones, which keeps each
    // statement's text to a moderate length.
    for (int start = 0; start < kPassPhotos; start += 500) {
        const auto [fileRows, copyRows] = catalogueRows(start, std::min(start + 500, kPassPhotos));
        QCoro::Task<> insertFiles = executeSql(db, fileRows);
        co_await std::move(insertFiles);
        QCoro::Task<> insertCopies = executeSql(db, copyRows);
        co_await std::move(insertCopies);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchHome home;
    qputenv("TMPDIR", QFile::encodeName(home.path()));
    // The pass keeps its photos under this folder, in mnt/Disk, so the folder is declared a mount
    // base before the program's own code starts.
    qputenv(platform::kMountBaseVariable, QFile::encodeName(home.path() + QStringLiteral("/mnt/")));
    LogService::initSync();
    const QString program = QStringLiteral(CORVANTA_THUMBNAILER_PATH);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // On a machine with fewer than four cores the rate is shared among those present: 10 files/s
    // on two cores is 5 per core, on eight it is 2.5.
    const int inUse = int(std::min<long>(kWorkers, cores));

    std::printf("generating %d photos of 6000 x 4000...\n", kLargePhotos);
    std::fflush(stdout);
    const QStringList large = generatePhotos(home.path() + QStringLiteral("/large"), kLargePhotos, 6000, 4000);
    qint64 bytes = 0;
    for (const QString &path : large)
        bytes += QFileInfo(path).size();
    std::printf("average size %.1f MB\n", bytes / double(kLargePhotos) / 1e6);

    QDir().mkpath(home.path() + QStringLiteral("/ours"));
    QDir().mkpath(home.path() + QStringLiteral("/theirs"));
    double oursSeconds = 0;
    double peakMb = 0;
    {
        ThumbnailerPool pool(program);
        ThumbnailMakers makers(pool, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
        // Sampling starts after the photos are generated, so the large images held in memory while
        // writing them do not enter the peak. The block ends the sampler and the pool before
        // vipsthumbnail is timed.
        PssSampler sampler;
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(makeAll(makers, large, home.path() + QStringLiteral("/ours")));
        oursSeconds = timer.elapsed() / 1000.0;
        peakMb = sampler.peakMb();
        pool.stop();
    }
    const double theirsSeconds = vipsthumbnailSeconds(large, home.path() + QStringLiteral("/theirs"));
    const double ours = kLargePhotos / oursSeconds;
    const double theirs = kLargePhotos / theirsSeconds;
    std::printf("makers:        %.2f files/s (%.2f s)\n", ours, oursSeconds);
    std::printf("vipsthumbnail: %.2f files/s (%.2f s)\n", theirs, theirsSeconds);
    std::printf("ratio:         %.2f (target >= 0.8)\n", ours / theirs);
    std::printf("per core:      %.2f files/s on %d cores (target >= 4)\n", ours / inUse, inUse);
    std::printf("peak PSS:      %.1f MB (target < 150)\n", peakMb);
    std::fflush(stdout);

    // The pass.
    const QString root = home.path() + QStringLiteral("/mnt/Disk");
    const QStringList distinct = generatePhotos(home.path() + QStringLiteral("/distinct"), kPassDistinct, 4000, 3000);
    QDir().mkpath(root);
    // Each of the 200 pictures gets 50 names, for instance 0, 200 and 400 for the first. Hard
    // links need both folders on one file system, which holds as both lie under home.
    for (int i = 0; i < kPassPhotos; ++i) {
        const QString link = root + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        if (::link(QFile::encodeName(distinct[i % kPassDistinct]).constData(), QFile::encodeName(link).constData())
            != 0)
            qFatal("cannot link %s", qPrintable(link));
    }
    BenchHost host;
    host.db = std::make_shared<CatalogueDatabase>();
    host.store = std::make_unique<SettingsStore>(*host.db);
    // The key 1 is the volume id that fillCatalogue writes, so the copies' relative paths are
    // looked up under root.
    host.roots = {{1, root}};
    QCoro::waitFor(fillCatalogue(*host.db, root));

    ThumbnailService service(host);
    service.pool().setProgram(program);
    QElapsedTimer probeClock;
    probeClock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer probe;
    // A coarse timer may fire some percent early or late, which would blur the delays measured
    // here.
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.elapsed();
        // Only the time beyond the 10 ms interval counts: ticks at 100 and 147 ms give a stall of
        // 37 ms. The probe runs on the main thread's event loop, so whatever blocks that loop
        // delays it.
        longest = std::max(longest, now - last - 10);
        last = now;
    });
    QElapsedTimer timer;
    timer.start();
    probe.start(10);
    // Set again after the start, so the time spent before it is not taken for a stall at the first
    // tick.
    last = probeClock.elapsed();
    QCoro::waitFor(service.preGenerateThumbnails());
    probe.stop();
    const double passSeconds = timer.elapsed() / 1000.0;
    // The rate is worked out from the 10,000 photos given to the pass, while the first number is
    // the service's own count of what it generated.
    std::printf("pass:          %lld generated, %.2f files/s (%.1f s)\n", qlonglong(service.lastPassCounts().generated),
        kPassPhotos / passSeconds, passSeconds);
    std::printf("longest stall: %lld ms (target < 50)\n", qlonglong(longest));
    QCoro::waitFor(closeCatalogueDatabase(*host.db));
    return 0;
}
