// The duplicate finders on generated catalogues in a temporary folder.
// 1. 1,000,000 files (90% photos and videos) on an archive volume of 2,000 folders, 40%
//    also on a backup volume, 3% in a second folder, 1% twice in one folder, 20% with a
//    phone copy, 2% with a missing copy: the copy searches (content pass with folder
//    counts, same-folder search, groups made absolute) beside a grouped count by
//    fingerprint through the same catalogue connection. Target: at most 2x.
// 2. 100,000 dated photos in bursts 0.5-3 s apart, some 40 at one time: the close-shot
//    search beside its bare candidate select, and the longest stall of a 10-ms timer on
//    the event loop meanwhile. Targets: the stall under 50 ms.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sqlite3.h>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "kit/bench_memory.h"
#include "kit/bench_sqlite.h"
#include "search/duplicate_search.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kFiles = 1'000'000;
constexpr int kFolders = 2'000;
constexpr int kPhotos = 100'000;
// The loops below keep the fastest of these runs for each timing, but the worst stall and the
// highest memory peak.
constexpr int kRuns = 3;
constexpr double kTargetRatio = 2.0;
constexpr double kTargetStallMs = 50.0;

// A new catalogue file made by the program's own creation step.
QString createCatalogue(const QString &folder)
{
    // catalogueFilePath() and databases opened later by default follow HOME, and the change
    // outlives this function: copySearches() names no path and finds the generated catalogue only
    // through it.
    qputenv("HOME", QFile::encodeName(folder));
    CatalogueDatabase created;
    // A trivial statement is enough to make the program open the catalogue and so create the file
    // with its tables.
    QCoro::waitFor(executeSql(created, QStringLiteral("SELECT 1")));
    const QString path = *catalogueFilePath();
    // Closed before the path is handed out, because main() copies the file and Inserts then opens
    // it through plain SQLite.
    QCoro::waitFor(closeCatalogueDatabase(created));
    return path;
}

// Bulk writer for one catalogue, working directly on SQLite. The constructor opens a transaction
// and the destructor indexes, commits and closes, so the rows become visible to other connections
// only once the object goes out of scope. Both generators therefore keep it as a local that ends
// before any search starts.
struct Inserts {
    sqlite3 *db = nullptr;
    sqlite3_stmt *file = nullptr;
    sqlite3_stmt *copy = nullptr;

    explicit Inserts(const QString &path)
    {
        check(sqlite3_open(path.toUtf8().constData(), &db), db);
        // SQLite cannot switch to or from WAL inside a transaction, so this has to come before
        // BEGIN.
        check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
        // One transaction spans every insert; without it each row would be a commit of its own,
        // and there are over a million.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        check(sqlite3_prepare_v2(db,
                  "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, ?, ?)", -1,
                  &file, nullptr),
            db);
        check(sqlite3_prepare_v2(db,
                  "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)", -1, &copy,
                  nullptr),
            db);
    }
    ~Inserts()
    {
        // Statements are finalized first, because sqlite3_close() refuses to close a connection
        // that still has open ones.
        sqlite3_finalize(file);
        sqlite3_finalize(copy);
        // The indexes the program's start-up creates on every catalogue.
        check(sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS copies_volume_path ON copies (volume_id, path)", nullptr,
                  nullptr, nullptr),
            db);
        check(sqlite3_exec(
                  db, "CREATE INDEX IF NOT EXISTS files_created_at ON files (created_at)", nullptr, nullptr, nullptr),
            db);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        // Gives the query planner statistics on the filled tables, so it has to follow the inserts
        // and the index creation.
        check(sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
    void addFile(
        qint64 id, const QByteArray &hash, const QByteArray &name, int mediaType, std::optional<qint64> createdAt)
    {
        sqlite3_bind_int64(file, 1, id);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so callers may pass
        // temporaries.
        sqlite3_bind_text(file, 2, hash.constData(), int(hash.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        // Ids start at 1 and stay below 7,000,000 here, so every file gets its own size: id 5
        // gives 1,000,005 bytes.
        sqlite3_bind_int64(file, 4, 1'000'000 + id % 7'000'000);
        sqlite3_bind_int(file, 5, mediaType);
        // A binding survives sqlite3_reset(), so a missing date must be bound as NULL explicitly
        // or the row would take over the date of the one before.
        if (createdAt)
            sqlite3_bind_int64(file, 6, *createdAt);
        else
            sqlite3_bind_null(file, 6);
        check(sqlite3_step(file), db);
        sqlite3_reset(file);
    }
    // Adds one place where a file is stored. An empty volume becomes NULL, as for phone copies and
    // the dated photos; status is 0 for present copies and 2 for the missing ones.
    void addCopy(qint64 fileId, const char *device, const QByteArray &path, int status, std::optional<qint64> volume)
    {
        sqlite3_bind_int64(copy, 1, fileId);
        // SQLITE_STATIC means SQLite keeps the pointer without copying, so device must outlive the
        // step; the callers pass string literals.
        sqlite3_bind_text(copy, 2, device, -1, SQLITE_STATIC);
        sqlite3_bind_text(copy, 3, path.constData(), int(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(copy, 4, status);
        if (volume)
            sqlite3_bind_int64(copy, 5, *volume);
        else
            sqlite3_bind_null(copy, 5);
        check(sqlite3_step(copy), db);
        sqlite3_reset(copy);
    }
};

// Fills the catalogue for the copy searches. Each file gets one archive copy and then independent
// draws for the extra ones, on average 1 + 0.40 + 0.03 + 0.01 + 0.20 + 0.02 = 1.66 copies, so
// about 1.66 million rows.
void generateCopies(const QString &path)
{
    Inserts in(path);
    check(sqlite3_exec(in.db,
              "INSERT INTO volumes (id, label, type, root_path, scan_from, is_backup) VALUES"
              " (1, 'Archivio', 0, '/media/u/Archivio', '/media/u/Archivio', 0),"
              " (2, 'Backup', 1, '/media/u/Backup', '/media/u/Backup', 1)",
              nullptr, nullptr, nullptr),
        in.db);
    // The fixed seed gives the same catalogue at every start, which keeps timings comparable. All
    // draws share this one generator, so adding or moving a draw changes everything generated
    // after it.
    std::mt19937_64 rng(7);
    auto percent = [&rng] { return int(rng() % 100); };
    for (qint64 id = 1; id <= kFiles; ++id) {
        const int kind = percent();
        // Splits 0-99 into 75% type 0, 15% type 1, 5% type 2 and 5% type 3. A draw of 80 gives
        // type 1, hence a name such as VID_12.MP4; types 2 and 3 both get IMG_ with .PDF.
        const int mediaType = kind < 75 ? 0 : kind < 90 ? 1 : (kind < 95 ? 2 : 3);
        const QByteArray name = (mediaType == 1 ? QByteArray("VID_") : QByteArray("IMG_")) + QByteArray::number(id)
            + (mediaType == 1        ? ".MP4"
                    : mediaType == 0 ? ".JPG"
                                     : ".PDF");
        // The multiplied id stays far below 64 bits, so no two files share a hash: id 1 becomes
        // 0000000000009e3779b1. Duplicates come only from several copies of one file row.
        in.addFile(id, QByteArray::number(quint64(id) * 2654435761ULL, 16).rightJustified(20, '0'), name, mediaType,
            std::nullopt);
        const int folder = int(rng() % kFolders);
        const QByteArray dir = "/Foto/F" + QByteArray::number(folder);
        in.addCopy(id, "", dir + '/' + name, 0, 1);
        // The backup copy has the same path below its own volume, so only the device and the
        // volume id tell it from the archive copy.
        if (percent() < 40)
            in.addCopy(id, "backup", dir + '/' + name, 0, 2);
        // The added offset runs from 1 to kFolders - 1, so the result is never the original
        // folder: from folder 1999 an offset of 1 wraps round to 0.
        if (percent() < 3)
            in.addCopy(id, "",
                "/Foto/F" + QByteArray::number((folder + 1 + int(rng() % (kFolders - 1))) % kFolders) + '/' + name, 0,
                1);
        // Same folder and volume under a different name, the case the same-folder search is there
        // for.
        if (percent() < 1)
            in.addCopy(id, "", dir + "/copia di " + name, 0, 1);
        // Phone paths are relative and belong to no volume. The first plan query in copySearches()
        // filters such rows out, while the grouped count includes them.
        if (percent() < 20)
            in.addCopy(id, "iphone-1", "DCIM/100APPLE/" + name, 0, std::nullopt);
        // Status 2 falls outside the IN (0,1) filter of that plan query, yet the grouped count has
        // no status filter and counts these rows too.
        if (percent() < 2)
            in.addCopy(id, "", "/Vecchio/F" + QByteArray::number(folder) + '/' + name, 2, 1);
    }
}

// Fills the catalogue for the close-shot search. Each round moves the clock on and then writes
// either a block at one single time or a burst. Every photo has its own hash and one copy, so only
// the times bring photos together.
void generatePhotos(const QString &path)
{
    Inserts in(path);
    std::mt19937_64 rng(11);
    qint64 time = 1'500'000'000'000;
    qint64 id = 1;
    while (id <= kPhotos) {
        // Leaves 1 to about 61 minutes between rounds, in milliseconds, which is far more than the
        // gaps inside a burst.
        time += 60'000 + qint64(rng() % 3'600'000);
        // Only 2% of the rounds come here, but with 40 photos against an average of 3.5 in a burst
        // they supply about 19% of all photos (0.8 of 4.23 per round).
        if (rng() % 50 == 0) {
            // A camera's reset clock: 40 photos at one time.
            for (int i = 0; i < 40 && id <= kPhotos; ++i, ++id) {
                const QByteArray name = "RESET_" + QByteArray::number(id) + ".JPG";
                in.addFile(id, "h" + QByteArray::number(id), name, 0, time);
                in.addCopy(id, "", "/Foto/" + name, 0, std::nullopt);
            }
            continue;
        }
        const int burst = 1 + int(rng() % 6);
        for (int i = 0; i < burst && id <= kPhotos; ++i, ++id) {
            // Adds 500 to 3,000 ms before each photo, the first of the burst included.
            time += 500 + qint64(rng() % 2'501);
            const QByteArray name = "IMG_" + QByteArray::number(id) + ".JPG";
            in.addFile(id, "h" + QByteArray::number(id), name, 0, time);
            in.addCopy(id, "pc_local", "/home/u/Foto/" + name, 0, std::nullopt);
        }
    }
}

// Reads nanoseconds because elapsed() would round down to whole milliseconds.
double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Times the three steps of the copy searches against the grouped count and returns whether the
// ratio meets its target. Needs HOME to point at the catalogue filled by generateCopies().
bool copySearches()
{
    auto db = std::make_shared<CatalogueDatabase>();
    // The ids must match the volumes rows written by generateCopies(), since these roots turn
    // stored paths into absolute ones.
    const VolumeRootMap roots{{1, QStringLiteral("/media/u/Archivio")}, {2, QStringLiteral("/media/u/Backup")}};
    // Opens the connection before any timer starts, so the first run does not pay for it.
    QCoro::waitFor(executeSql(*db, QStringLiteral("SELECT 1")));
    // Setting this variable to any value prints the query plans, outside the timed part.
    if (qEnvironmentVariableIsSet("CORVANTA_BENCH_PLAN")) {
        for (const char *sql :
            {"EXPLAIN QUERY PLAN SELECT fc.file_id, fc.volume_id, fc.id, fc.path, mf.media_type, mf.name, mf.hash, "
             "COALESCE(mf.size, 0) FROM copies fc LEFT JOIN files mf ON mf.id = fc.file_id "
             "WHERE fc.path != '' AND fc.status IN (0,1) AND fc.volume_id IS NOT NULL ORDER BY fc.file_id",
                "EXPLAIN QUERY PLAN SELECT mf.hash, COUNT(*) FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                "GROUP BY mf.hash HAVING COUNT(*) > 1"}) {
            for (const ResultRow &row : QCoro::waitFor(selectRows(customSelect(*db, QString::fromUtf8(sql)))))
                std::printf("  plan: %s\n", qPrintable(readColumn<QString>(row, u"detail")));
        }
    }
    double best = 1e18;
    double bestReference = 1e18;
    qint64 peak = 0;
    qsizetype contentGroups = 0, sameGroups = 0, pairs = 0;
    qint64 referenceRows = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Reset in every run, and read before the grouped count starts, so the peak covers the
        // searches alone.
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        const ContentSearch found = QCoro::waitFor(
            db->runOnWorker<ContentSearch>([](SqliteConnection &c) { return searchContentDuplicates(c); }));
        const double contentMs = msSince(timer);
        // Depends on the content pass, which supplies both the candidates and the volumes.
        // Capturing found by reference works because waitFor() does not return until the worker is
        // done.
        const QList<StoredPairGroup> same
            = QCoro::waitFor(db->runOnWorker<QList<StoredPairGroup>>([&found](SqliteConnection &c) {
                  return searchSameFolderDuplicates(c, found.sameFolderCandidates, found.volumes);
              }));
        // The timer runs on through all the steps, so each step's time is the total so far minus
        // the earlier ones.
        const double sameMs = msSince(timer) - contentMs;
        std::printf("  run %d: content pass %.1f ms, same-folder %.1f ms\n", run + 1, contentMs, sameMs);
        QList<FolderPairGroup> groups
            = toFolderPairGroups(found.groups, found.volumes, found.folderCounts, true, roots);
        groups += toFolderPairGroups(same, found.volumes, {}, false, roots);
        const double total = msSince(timer);
        std::printf("  run %d: groups made absolute %.1f ms\n", run + 1, total - contentMs - sameMs);
        best = std::min(best, total);
        peak = std::max(peak, peakKiB());
        contentGroups = found.groups.size();
        sameGroups = same.size();
        // Started afresh in each run, so the printed count is that of the last run and not a sum
        // of three.
        pairs = 0;
        for (const FolderPairGroup &g : groups)
            pairs += g.pairs.size();

        timer.restart();
        // Runs on the same worker and connection as the searches. SQLite produces rows as they are
        // stepped, so each one is visited to make it do the full work. About 55% of the files have
        // more than one copy (1 - 0.6 × 0.97 × 0.99 × 0.8 × 0.98), so some 548,000 rows are
        // expected.
        referenceRows = QCoro::waitFor(db->runOnWorker<qint64>([](SqliteConnection &c) {
            qint64 rows = 0;
            c.prepare(QStringLiteral("SELECT mf.hash, COUNT(*) FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                                     "GROUP BY mf.hash HAVING COUNT(*) > 1"))
                ->visit({}, [&rows](const RowCursor &) { ++rows; });
            return rows;
        }));
        bestReference = std::min(bestReference, msSince(timer));
    }
    QCoro::waitFor(closeCatalogueDatabase(*db));
    // Compares the best of each side, which may come from different runs.
    const double ratio = best / bestReference;
    std::printf("copy searches: %lld content groups, %lld same-folder groups, %lld pairs: %.1f ms (best of %d)\n",
        static_cast<long long>(contentGroups), static_cast<long long>(sameGroups), static_cast<long long>(pairs), best,
        kRuns);
    std::printf("grouped count by fingerprint: %lld rows: %.1f ms (best of %d)\n",
        static_cast<long long>(referenceRows), bestReference, kRuns);
    std::printf("ratio %.2f (target at most %.1f)  %s\n", ratio, kTargetRatio, ratio <= kTargetRatio ? "ok" : "MISSED");
    std::printf("peak memory during the copy searches: %.1f MB\n", double(peak) / 1024.0);
    return ratio <= kTargetRatio;
}

// Times the asynchronous close-shot search while a timer watches the event loop, then the bare
// select. Only the longest stall decides the result; the ratio is printed for information.
bool closeShots(const QString &path)
{
    double best = 1e18, bestBare = 1e18, longestStall = 0;
    qsizetype candidates = 0;
    qint64 bareRows = 0, peak = 0;
    for (int run = 0; run < kRuns; ++run) {
        resetPeak();
        QElapsedTimer probe;
        double stall = 0;
        QTimer ticker;
        ticker.setInterval(10);
        probe.start();
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            // A tick due after 10 ms that arrives after 37 ms counts as a 27 ms stall. Early ticks
            // give a negative value, which max() drops.
            stall = std::max(stall, msSince(probe) - 10.0);
            probe.restart();
        });
        ticker.start();
        QElapsedTimer timer;
        timer.start();
        // waitFor() runs an event loop while it waits, so the ticker keeps firing and anything
        // that blocks this thread shows up as a late tick.
        const QList<CloseShotRow> rows = QCoro::waitFor(findDuplicatesByTime(path));
        best = std::min(best, msSince(timer));
        ticker.stop();
        longestStall = std::max(longestStall, stall);
        peak = std::max(peak, peakKiB());
        candidates = rows.size();

        // The bare select runs on this thread with the ticker already stopped, so it adds nothing
        // to the stall. Its time includes opening the connection.
        timer.restart();
        const std::unique_ptr<SqliteConnection> db = openReadOnlyCatalogue(path);
        bareRows = 0;
        selectCloseShotCandidates(*db, [&bareRows](CloseShotRow) { ++bareRows; });
        bestBare = std::min(bestBare, msSince(timer));
    }
    std::printf("close shots: %lld of %lld dated photos are candidates: %.1f ms (best of %d)\n",
        static_cast<long long>(candidates), static_cast<long long>(bareRows), best, kRuns);
    std::printf("bare candidate select: %.1f ms, ratio %.2f\n", bestBare, best / bestBare);
    std::printf("longest stall of a 10-ms timer meanwhile: %.1f ms (target under %.0f)  %s\n", longestStall,
        kTargetStallMs, longestStall < kTargetStallMs ? "ok" : "MISSED");
    std::printf("peak memory during the close-shot search: %.1f MB\n", double(peak) / 1024.0);
    return longestStall < kTargetStallMs;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering shows progress at once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir work;
    // A set XDG_DATA_HOME would take precedence over HOME and could lead the bench away from its
    // temporary folder.
    qunsetenv("XDG_DATA_HOME");

    QElapsedTimer timer;
    timer.start();
    const QString copies = createCatalogue(work.path() + QStringLiteral("/copies"));
    // The close-shot catalogue starts as a copy of the new, empty one.
    const QString photos = work.path() + QStringLiteral("/photos.db");
    // Has to happen before generateCopies(), while the first catalogue is still empty.
    QFile::copy(copies, photos);
    LogService::initSync();
    generateCopies(copies);
    std::printf("catalogue of %d files generated in %.1f s\n", kFiles, timer.elapsed() / 1000.0);
    const bool copiesOk = copySearches(); // the HOME of the first catalogue

    timer.restart();
    generatePhotos(photos);
    std::printf("catalogue of %d dated photos generated in %.1f s\n", kPhotos, timer.elapsed() / 1000.0);
    // Runs even when the first part missed its target, so both sets of figures are always printed.
    // This search gets its path as an argument and does not depend on HOME.
    const bool photosOk = closeShots(photos);
    return copiesOk && photosOk ? 0 : 1;
}
