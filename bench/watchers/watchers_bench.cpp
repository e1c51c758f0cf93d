// The file watchers over a generated tree of 10,000 folders, one catalogued archive
// volume. Prints the cost of placing the watches beside a plain walk of the tree, the
// latency (median and 95th percentile of 200 samples) from a file created to its create
// at the event router and from a catalogued file renamed to its stored path rewritten,
// then a burst of 10,000 files created at once in one folder, scanned, and renamed at
// once. Fails unless the catalogue ends with the 10,000 rows at their new paths and
// none at an old one.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/bench_home.h"
#include "platform/inotify_watch.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kTopFolders = 100;
// Folder names run from T00/S00 to T99/S98: 100 top folders, each with 99 inside, is 100 + 9,900.
constexpr int kSubFolders = 99; // 100 + 100 x 99 = 10,000 folders
constexpr int kSamples = 200;
// An unset, non-numeric, zero or negative variable gives the default; CORVANTA_BENCH_BURST=500
// gives bursts of 500 files.
const int kBurst = qEnvironmentVariableIntValue("CORVANTA_BENCH_BURST") > 0
    ? qEnvironmentVariableIntValue("CORVANTA_BENCH_BURST")
    : 10000;

// The program around the volumes part: nothing on screen, an idle computer; counts the
// pin refreshes that follow each rewritten move.
class BenchHost final : public VolumesHost {
public:
    QObject *context() override { return &object; }
    bool homeExists() const override { return true; }
    void notifyChanged() override { }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return database; }
    QObject *uiContext() const override { return nullptr; }
    void showFileCount(qint64) override { }
    bool phoneActive() const override { return false; }
    void showMapWebView() override { }
    QCoro::Task<> refreshPins() override
    {
        // The rename samples watch this counter rise to learn that a move has been dealt with, so
        // it must go up once the call is made, with no wait before it.
        ++refreshes;
        co_return;
    }
    QStringList mirrorRawFolders() const override { return {}; }
    bool backupRunning() const override { return false; }
    bool mirrorRunning() const override { return false; }
    QCoro::Task<bool> isSystemIdle(int) override { co_return true; }
    QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &, qint64) override { co_return false; }
    QCoro::Task<> refreshOrphanNotice() override { co_return; }
    QCoro::Task<> checkBackupWarnings() override { co_return; }

    QObject object;
    // Null until main sets it, which has to happen before the volumes part is built on this host.
    std::shared_ptr<CatalogueDatabase> database;
    qint64 refreshes = 0;
};

// The machine's watches, with every event and error seen on its way to the router.
class TimedWatchService final : public platform::FolderWatchService {
public:
    // Both callbacks are swapped for wrappers that count first and then call the original. The
    // wrappers hold this object's address, so the service must outlive the watches; main declares
    // it before the volumes part, so it is destroyed after it.
    platform::WatchStart watch(const QString &folder, platform::WatchSubscriber subscriber) override
    {
        // Copied before the assignment below replaces the member: a wrapper that called
        // subscriber.onEvent itself would call itself without end.
        auto onEvent = subscriber.onEvent;
        subscriber.onEvent = [this, onEvent](const platform::WatchEvent &event) {
            // Keyed by full path, so a sample can wait for its own file and a file reported twice
            // shows as 2. Folder creates go into the totals by kind only.
            if (event.kind == platform::WatchEventKind::created && !event.isFolder)
                ++creates[event.path];
            // The enum's value is the index, so the array needs a slot for each kind.
            ++kinds[int(event.kind)];
            onEvent(event);
        };
        auto onError = subscriber.onError;
        subscriber.onError = [this, onError](const platform::WatchError &error) {
            if (error.overflow)
                ++overflows;
            onError(error);
        };
        ++starts;
        return machine.watch(folder, std::move(subscriber));
    }
    int starts = 0;
    // In the order the summary at the end of main prints them: create, modify, delete, move.
    int kinds[4] = {0, 0, 0, 0};

    platform::InotifyWatchService machine;
    QHash<QString, int> creates;
    int overflows = 0;
};

// Turns the event loop until done() holds, and returns false once the limit has passed.
// processEvents does not sleep when nothing is pending, so this keeps a core busy but adds little
// delay to the latencies. The condition is tested first, so one that already holds returns without
// handling an event. The limit is only looked at between passes: one long handler or a slow
// condition can overrun it.
template<typename Pred>
bool spin(Pred done, qint64 limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

// Compares the start of the path literally. With LIKE the underscore in "ren/g_" would stand for
// any character; here substr takes 6 characters and compares them as they are. The length is
// counted in UTF-16 units and SQLite counts characters, which agree for the plain ASCII prefixes
// used here. An empty prefix counts the whole volume.
qint64 countRows(CatalogueDatabase &db, qint64 volumeId, const QString &prefix)
{
    std::vector<SqlVariable> variables{
        SqlVariable::withInt(volumeId), SqlVariable::withInt(prefix.size()), SqlVariable::withString(prefix)};
    const ResultRow row = QCoro::waitFor(firstRowOf(customSelect(db,
        QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE volume_id = ? AND substr(path, 1, ?) = ?"),
        std::move(variables))));
    return readColumn<qint64>(row, QStringLiteral("n"));
}

struct Spread {
    double median = 0;
    double p95 = 0;
};

// Takes a copy, so sorting leaves the caller's samples in the order they were taken. Needs at
// least one sample. With 200, the median is index 100, the upper of the two middle values, and the
// 95th percentile is index 200 x 95 / 100 = 190.
Spread spread(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 95 / 100)]};
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QStringLiteral("?");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchHome home;
    LogService::initSync();
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));

    const QString root = home.path() + QStringLiteral("/Volume");
    for (int top = 0; top < kTopFolders; ++top) {
        for (int sub = 0; sub < kSubFolders; ++sub)
            QDir().mkpath(QStringLiteral("%1/T%2/S%3")
                              .arg(root)
                              .arg(top, 2, 10, QLatin1Char('0'))
                              .arg(sub, 2, 10, QLatin1Char('0')));
    }
    // Made before the walk and the watches, so the three folders are counted in both and already
    // watched when the samples start.
    for (const char *work : {"lat", "ren", "burst"})
        QDir(root).mkdir(QString::fromLatin1(work));

    QElapsedTimer timer;
    timer.start();
    qint64 walked = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root.toStdString());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // is_directory follows links, so the link test keeps a link to a folder from being counted
        // as one. The iterator does not return the root itself; the count here is 10,000 + 3 work
        // folders = 10,003.
        if (!it->is_symlink() && it->is_directory())
            ++walked;
    }
    const double walkMs = timer.nsecsElapsed() / 1e6;

    auto host = std::make_unique<BenchHost>();
    host->database = std::make_shared<CatalogueDatabase>();
    CatalogueDatabase &db = *host->database;
    QCoro::waitFor(createVanishedFileHashesTable(db));
    QCoro::waitFor(createBackupOrphanLogTable(db));
    QCoro::waitFor(executeSql(db,
        QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, ignored, is_backup) "
                       "VALUES ('Bench', 0, ?, '', ?, 0, 0)"),
        {root, root}));
    // Taken as given, not read back: the volume above is the first row in the table. The copies
    // inserted below spell out the same 1, so a volume inserted earlier would break both.
    const qint64 volumeId = 1;

    // Catalogued files for the rename samples.
    QCoro::waitFor(runBulkTransaction<void>(db, [&root](SqliteConnection &c) {
        for (int i = 0; i < kSamples; ++i) {
            const QString name = QStringLiteral("f_%1.jpg").arg(i);
            // Written before any watch exists, so these files raise no create events; the text
            // differs in each file.
            writeFile(root + QStringLiteral("/ren/") + name, QByteArray("rename sample ") + QByteArray::number(i));
            // The hash is a made-up unique text, r0 to r199, not a digest of the content. The
            // returned id ties the copies row to this file.
            const qint64 fileId = c.execute(QStringLiteral("INSERT INTO files (hash, name, size) VALUES (?, ?, 1)"),
                                       {QStringLiteral("r%1").arg(i), name})
                                      .lastInsertId;
            // The path is relative to the volume's root and has no leading slash, as in
            // ren/f_0.jpg; countRows relies on that form for its prefixes.
            c.execute(
                QStringLiteral(
                    "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'local', ?, 0, 1)"),
                {fileId, QStringLiteral("ren/") + name});
        }
    }));

    TimedWatchService service;
    // Set before the part starts watching, so that its watches go through the counting wrappers.
    platform::setFolderWatchService(&service);
    VolumesPart part(*host);
    part.mountVolume(volumeId, root);

    timer.restart();
    part.startFileWatcher(root, volumeId);
    const double placeMs = timer.nsecsElapsed() / 1e6;
    // Adds the root, which the walk left out: 10,004 folders. A placement of 100 ms would then
    // print as about 10.0 us per folder.
    const qint64 folders = walked + 1;
    std::printf("watches placed on %lld folders: %.1f ms (%.1f us per folder); plain walk of the tree: %.1f ms\n",
        static_cast<long long>(folders), placeMs, placeMs * 1000 / double(folders), walkMs);
    // The kernel's limit on watches for one user; past it, placing a watch fails with ENOSPC,
    // which the log search below looks for.
    std::printf("max_user_watches=%lld\n", static_cast<long long>(platform::SystemInotifyCalls().maxUserWatches()));
    {
        QFile log(LogService::logFile());
        log.open(QIODevice::ReadOnly);
        for (const QByteArray &line : log.readAll().split('\n')) {
            // These match the wording of the log messages, so a change to that wording has to be
            // made here too.
            if (line.contains("limite inotify") || line.contains("inotify non disponibile"))
                std::printf("ENOSPC reported: %s\n", line.constData());
        }
    }

    std::vector<double> createMs;
    for (int i = 0; i < kSamples; ++i) {
        const QString path = root + QStringLiteral("/lat/c_%1.txt").arg(i);
        QElapsedTimer sample;
        // Started before the write, so a sample includes creating, writing and closing the file.
        sample.start();
        writeFile(path, "x");
        // Each sample has a path of its own, so only its own create can end the wait. The
        // condition is tested after processEvents returns, so the time also covers the handling
        // done in that pass.
        if (!spin([&] { return service.creates.contains(path); }, 10'000)) {
            std::printf("create %d never reported\n", i);
            return 1;
        }
        createMs.push_back(sample.nsecsElapsed() / 1e6);
    }
    const Spread created = spread(createMs);
    std::printf("create -> router: median %.3f ms, 95th percentile %.3f ms (%d samples)\n", created.median, created.p95,
        kSamples);

    std::vector<double> renameMs;
    for (int i = 0; i < kSamples; ++i) {
        // The count is taken before the rename, and the next rename waits for this one, so the
        // rise belongs to this sample.
        const qint64 before = host->refreshes;
        QElapsedTimer sample;
        sample.start();
        QFile::rename(root + QStringLiteral("/ren/f_%1.jpg").arg(i), root + QStringLiteral("/ren/g_%1.jpg").arg(i));
        if (!spin([&] { return host->refreshes > before; }, 10'000)) {
            std::printf("rename %d never applied\n", i);
            return 1;
        }
        renameMs.push_back(sample.nsecsElapsed() / 1e6);
    }
    const Spread renamed = spread(renameMs);
    std::printf("rename -> copies.path rewritten: median %.3f ms, 95th percentile %.3f ms (%d samples)\n",
        renamed.median, renamed.p95, kSamples);
    // A refresh only tells that a move was handled; counting the rows shows that all 200 paths
    // were really rewritten.
    if (countRows(db, volumeId, QStringLiteral("ren/g_")) != kSamples) {
        std::printf("FAIL: renamed rows not all rewritten\n");
        return 1;
    }

    // A burst of new files in one folder: each create reported once, or an overflow.
    const QString burst = root + QStringLiteral("/burst/");
    // Started before the writes, so the time printed for the burst includes creating the files.
    timer.restart();
    for (int i = 0; i < kBurst; ++i)
        writeFile(burst + QStringLiteral("b_%1.jpg").arg(i), QByteArray("burst file ") + QByteArray::number(i));
    const auto burstSeen = [&] {
        int seen = 0;
        // value() gives 0 for a path never reported and adds nothing to the table, so this counts
        // distinct files, not events.
        for (int i = 0; i < kBurst; ++i)
            seen += service.creates.value(burst + QStringLiteral("b_%1.jpg").arg(i)) > 0 ? 1 : 0;
        return seen;
    };
    // After an overflow some creates may never arrive, so the wait stops there instead of running
    // to its two-minute limit.
    spin([&] { return service.overflows > 0 || burstSeen() == kBurst; }, 120'000);
    int twice = 0;
    for (int i = 0; i < kBurst; ++i)
        twice += service.creates.value(burst + QStringLiteral("b_%1.jpg").arg(i)) > 1 ? 1 : 0;
    std::printf("burst of %d creates: %d reported in %.1f ms, %d reported twice, %s\n", kBurst, burstSeen(),
        timer.nsecsElapsed() / 1e6, twice, service.overflows > 0 ? "queue overflowed" : "events lost: 0");

    // Scanned into the catalogue, then renamed at once.
    spin([] { return false; },
        qEnvironmentVariableIntValue("CORVANTA_BENCH_SETTLE_MS") > 0
            ? qEnvironmentVariableIntValue("CORVANTA_BENCH_SETTLE_MS")
            : 1'000); // the creates' pauses and metadata reads settle
    {
        // One more create after the burst, to show whether events still arrive. It prints 1 or 0
        // and does not decide the result.
        const QString probe = root + QStringLiteral("/lat/probe.txt");
        writeFile(probe, "p");
        std::printf("probe create seen: %d\n", int(spin([&] { return service.creates.contains(probe); }, 5'000)));
    }
    {
        // After any rescan an overflow queued: one scan at a time, as the program runs them.
        ScanClaimWait claim = QCoro::waitFor(ScanRunClaim::claimWhenFree(part.scanHost()));
        // The claim above lives until the closing brace, so it is held for the whole scan.
        QCoro::waitFor(part.scanVolume(volumeId, root, ScanFlags{true, true, true}));
    }
    const qint64 scanned = countRows(db, volumeId, QStringLiteral("burst/"));
    std::printf("burst scanned: %lld rows\n", static_cast<long long>(scanned));
    // Three rename bursts of the same files, each timed from the first rename to the
    // catalogue holding every row at its new name and none at the old one.
    const char *const names[] = {"b_", "r_", "s_", "t_"};
    std::vector<double> settleSeconds;
    std::vector<double> renameSeconds;
    bool settled = true;
    qint64 atNew = 0;
    qint64 atOld = 0;
    for (int round = 0; round < 3; ++round) {
        const QString from = QString::fromLatin1(names[round]);
        const QString to = QString::fromLatin1(names[round + 1]);
        // Overflows add up over the whole run; the difference shows whether this round had one.
        const int overflowsBefore = service.overflows;
        timer.restart();
        for (int i = 0; i < kBurst; ++i)
            QFile::rename(burst + from + QStringLiteral("%1.jpg").arg(i), burst + to + QStringLiteral("%1.jpg").arg(i));
        renameSeconds.push_back(timer.nsecsElapsed() / 1e9);
        const bool right = spin(
            [&] {
                // Never true, so it handles events for 50 ms between checks. Without it the two
                // counts would run after every pass and slow the work being timed. It also makes
                // 50 ms the smallest step of the settling time.
                spin([] { return false; }, 50);
                return countRows(db, volumeId, QStringLiteral("burst/") + to) == kBurst
                    && countRows(db, volumeId, QStringLiteral("burst/") + from) == 0;
            },
            qEnvironmentVariableIntValue("CORVANTA_BENCH_WAIT_S") > 0
                ? qEnvironmentVariableIntValue("CORVANTA_BENCH_WAIT_S") * 1000LL
                : 600'000LL);
        settleSeconds.push_back(timer.nsecsElapsed() / 1e9);
        // Read again after the wait, so a round that timed out still has figures to print.
        atNew = countRows(db, volumeId, QStringLiteral("burst/") + to);
        atOld = countRows(db, volumeId, QStringLiteral("burst/") + from);
        // Once false it stays false: a good later round does not make up for a bad one.
        settled = settled && right && atNew == kBurst && atOld == 0;
        std::printf("burst %d of %d renames (%s -> %s): the renames took %.2f s; rows right after %.2f s%s   [load %s]\n",
            round + 1, kBurst, qPrintable(from), qPrintable(to), renameSeconds.back(), settleSeconds.back(),
            service.overflows > overflowsBefore ? " (the queue overflowed: moves read applied, the rest rescanned)" : "",
            qPrintable(loadAverage()));
        // The rescan after an overflow may still hold the scan slot: the next burst waits.
        ScanClaimWait claim = QCoro::waitFor(ScanRunClaim::claimWhenFree(part.scanHost()));
        // Only the wait for a free slot is wanted, so the claim is given back at once and a later
        // rescan can take it.
        if (claim)
            claim.claim->release();
    }
    std::sort(settleSeconds.begin(), settleSeconds.end());
    std::sort(renameSeconds.begin(), renameSeconds.end());
    // Index 1 is the median only because there are exactly three rounds. The two lists are sorted
    // separately, so the two medians may come from different rounds. A missed target is printed
    // but does not fail the run.
    std::printf("rename burst of %d files: rows right after %.2f s (median of 3), floor (the renames themselves) %.2f s, "
                "target <= 10 s: %s\n",
        kBurst, settleSeconds[1], renameSeconds[1], settleSeconds[1] <= 10.0 ? "met" : "MISSED");
    std::printf("watch starts: %d; events create %d modify %d delete %d move %d\n", service.starts, service.kinds[0],
        service.kinds[1], service.kinds[2], service.kinds[3]);
    std::printf(
        "rows at new paths: %lld, at old paths: %lld\n", static_cast<long long>(atNew), static_cast<long long>(atOld));
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    {
        QFile log(LogService::logFile());
        log.open(QIODevice::ReadOnly);
        for (const QByteArray &line : log.readAll().split('\n')) {
            // "ocket" matches both Socket and socket.
            if (line.contains("Watcher") || line.contains("UNCAUGHT") || line.contains("ocket"))
                std::printf("log: %s\n", line.constData());
        }
    }
    // The service is a local of main, so its address is withdrawn before it goes away.
    platform::setFolderWatchService(nullptr);
    if (!settled) {
        std::printf("FAIL: the catalogue does not hold the %d rows at their new paths only\n", kBurst);
        return 1;
    }
    std::printf("row check passed\n");
    return 0;
}
