// One volume with 200,000 copy rows in 2,000 folders under 25 year folders (a third of
// the files also on a backup volume, so the safety test has work to do). Prints the time
// of the browser's load of the volume's own level (25 entries: statement, rows, the
// one-pass split and the entries) beside its floor, a plain select of the same rows
// through the (volume, path) index stepped bare through the C API; then the same for
// one year folder. Each the median of five runs. Target: the volume's level under 200 ms.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/bench_sqlite.h"
#include "shell/location_browser.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

// Volume 1 gets this many rows. Volume 2 gets one more for every third file, so the copies table
// ends at 266,666 rows, while both measurements read volume 1 alone.
constexpr int kCopies = 200'000;
// The row number modulo this picks the folder, so each holds 100 files. Since 2,000 divides evenly
// by the 25 years, each year has 80 folders and 8,000 files.
constexpr int kFolders = 2'000;
// Odd, so the median is a run that really happened.
constexpr int kRuns = 5;
constexpr double kTargetMs = 200.0;

// Fills a catalogue whose tables must already exist at the path: main opens and closes it through
// CatalogueDatabase first. The ids are set by hand, so copies can name their file and volume
// without reading anything back.
void generate(const QString &path)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    // One transaction holds all the inserts. Without it SQLite would commit each row by itself,
    // which takes far longer than the inserts.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db,
              "INSERT INTO volumes (id, label, type, root_path, scan_from, is_backup) VALUES"
              " (1, 'Archivio', 0, '/', '/', 0), (2, 'Backup', 1, '/', '/', 1)",
              nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt *file = nullptr;
    sqlite3_stmt *copy = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES (?, ?, ?, ?, ?, ?, ?, "
              "?)",
              -1, &file, nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)", -1, &copy,
              nullptr),
        db);
    for (int i = 1; i <= kCopies; ++i) {
        // Hexadecimal padded to 20 characters, unique per file: 255 gives eighteen zeros and then
        // ff.
        const QByteArray hash = QByteArray::number(i, 16).rightJustified(20, '0');
        const QByteArray name = "IMG_" + QByteArray::number(i) + ".jpg";
        // For i = 2003 the folder is 3 and the year 2000 + 3 % 25, so the path is "Anno
        // 2003/Evento 3/IMG_2003.jpg". It has no leading slash, and the prefix built in main
        // relies on that.
        const int folder = i % kFolders;
        const QByteArray rel
            = "Anno " + QByteArray::number(2000 + folder % 25) + "/Evento " + QByteArray::number(folder) + "/" + name;
        sqlite3_bind_int64(file, 1, i);
        // SQLITE_TRANSIENT makes SQLite take its own copy, since these byte arrays die at the end
        // of the iteration while the binding outlives it.
        sqlite3_bind_text(file, 2, hash.constData(), int(hash.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 4, 1'000'000 + i);
        sqlite3_bind_int(file, 5, i % 5 == 0 ? 1 : 0);
        // The cast comes before the multiplication because 200,000 * 60,000 doesn't fit in a
        // 32-bit int.
        sqlite3_bind_int64(file, 6, 1'500'000'000'000 + qint64(i) * 60'000);
        // Bindings survive sqlite3_reset, so the files without a position must bind null;
        // otherwise they would keep the coordinates of the last file that had one.
        if (i % 3 == 0) {
            sqlite3_bind_double(file, 7, 45.0 + i * 1e-6);
            sqlite3_bind_double(file, 8, 9.0 + i * 1e-6);
        } else {
            sqlite3_bind_null(file, 7);
            sqlite3_bind_null(file, 8);
        }
        check(sqlite3_step(file), db);
        // A statement that has been stepped takes new bindings only after a reset.
        sqlite3_reset(file);
        // File 3 gets a row on disk1 and one on disk2 with the same path; file 4 gets only the
        // first.
        for (int volume = 1; volume <= (i % 3 == 0 ? 2 : 1); ++volume) {
            const QByteArray device = "disk" + QByteArray::number(volume);
            sqlite3_bind_int64(copy, 1, i);
            sqlite3_bind_text(copy, 2, device.constData(), int(device.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(copy, 3, rel.constData(), int(rel.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(copy, 4, volume == 2 ? 0 : 1);
            sqlite3_bind_int64(copy, 5, volume);
            check(sqlite3_step(copy), db);
            sqlite3_reset(copy);
        }
    }
    // Both statements go before sqlite3_close, which refuses to close a connection that still has
    // prepared statements.
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    // The floor query filters on exactly these two columns. If the schema already has an index of
    // this name, the statement does nothing.
    check(sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS copies_volume_path ON copies (volume_id, path)", nullptr,
              nullptr, nullptr),
        db);
    sqlite3_close(db);
}

// The floor: the same rows through the (volume, path) index with the file columns
// the level reads, every column read once, nothing kept.
double bareMs(const QString &path, const QByteArray &prefix, qsizetype *rows)
{
    sqlite3 *db = nullptr;
    // Each call opens its own connection before the clock starts. SQLite reads the schema at the
    // first prepare, so that cost falls inside the measured time.
    check(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    sqlite3_stmt *stmt = nullptr;
    const QByteArray sql = "SELECT fc.path, mf.hash, mf.name, mf.media_type, mf.created_at, mf.lat, mf.lng, mf.size "
                           "FROM copies fc JOIN files mf ON mf.id = fc.file_id WHERE fc.volume_id = ?1 "
                           "AND fc.path >= ?2 AND fc.path < ?3";
    // Makes the exclusive upper end of the range. A prefix that isn't empty must end in '/', and
    // '0' is the next byte after it: "Anno 2003/" up to "Anno 20030" covers all that lies under
    // the folder and nothing beside it. An empty prefix takes the UTF-8 bytes of the highest code
    // point, above the generated paths.
    QByteArray upper = prefix;
    if (upper.isEmpty())
        upper = "\xf4\x8f\xbf\xbf";
    else
        upper.back() = '0';
    QElapsedTimer timer;
    timer.start();
    check(sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &stmt, nullptr), db);
    sqlite3_bind_int64(stmt, 1, 1);
    // SQLITE_STATIC skips the copy, so prefix and upper must stay unchanged until the statement is
    // finalized.
    sqlite3_bind_text(stmt, 2, prefix.constData(), int(prefix.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, upper.constData(), int(upper.size()), SQLITE_STATIC);
    qsizetype n = 0;
    // Collects something from each column and later feeds the row count, so the reads can't be
    // dropped as unused. The lengths and type codes added are never negative, so the count itself
    // isn't altered.
    qint64 sink = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c)
            sink += sqlite3_column_bytes(stmt, c) + sqlite3_column_type(stmt, c);
        ++n;
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    *rows = n + (sink < 0 ? 1 : 0);
    return ms;
}

// Times one load as the caller sees it: waitFor runs an event loop until the task is done, so a
// QCoreApplication must exist. The result is the number of entries, not of copy rows.
double loaderMs(CatalogueDatabase &db, const QString &rel, qsizetype *rows)
{
    // Written by hand to match the row that generate gives volume 1; change one and the other must
    // follow. An empty relPath asks for the volume's own level.
    LocationEntry top;
    top.id = 1;
    top.label = QStringLiteral("Archivio");
    top.scanFrom = QStringLiteral("/");
    top.relPath = rel;
    top.rootPath = QStringLiteral("/");
    QElapsedTimer timer;
    timer.start();
    const QList<BrowserEntry> entries = QCoro::waitFor(loadBrowserLevel(db, top, false, VolumeRootMap{}));
    const double ms = timer.nsecsElapsed() / 1e6;
    *rows = entries.size();
    return ms;
}

// Takes its own copy to sort, so the caller's order stays. The list must not be empty; an even
// count would give the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir home;
    // Both variables are settled before anything asks for a data folder. XDG_DATA_HOME has to go
    // because it would win over HOME and lead out of the temporary folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_DATA_HOME");
    LogService::initSync();

    QString path;
    {
        // A trivial statement is enough to have the catalogue opened and its tables created. It is
        // closed again before generate writes through a connection of its own.
        CatalogueDatabase created;
        QCoro::waitFor(executeSql(created, QStringLiteral("SELECT 1")));
        path = *catalogueFilePath();
        QCoro::waitFor(closeCatalogueDatabase(created));
    }
    QElapsedTimer timer;
    timer.start();
    generate(path);
    std::printf(
        "catalogue: %d copy rows in %d folders generated in %.1f s\n", kCopies, kFolders, timer.elapsed() / 1000.0);

    CatalogueDatabase db;
    bool met = true;
    for (const QString &rel : {QString(), QStringLiteral("Anno 2003")}) {
        // The trailing slash is what bareMs needs to form its upper bound.
        const QByteArray prefix = rel.isEmpty() ? QByteArray() : rel.toUtf8() + '/';
        qsizetype entries = 0;
        qsizetype bareRows = 0;
        loaderMs(db, rel, &entries); // warms the connection and the page cache
        bareMs(path, prefix, &bareRows);
        std::vector<double> loader;
        std::vector<double> bare;
        // The two are timed by turns, so a slow spell of the machine falls on both and the ratio
        // suffers less.
        for (int run = 0; run < kRuns; ++run) {
            loader.push_back(loaderMs(db, rel, &entries));
            bare.push_back(bareMs(path, prefix, &bareRows));
        }
        const double l = median(loader);
        const double b = median(bare);
        const bool volumeLevel = rel.isEmpty();
        std::printf("%s: loadBrowserLevel %.1f ms (%lld rows -> %lld entries), floor (plain indexed select of the "
                    "same rows) %.1f ms, %.2fx the floor%s\n",
            volumeLevel ? "volume level" : "year folder", l, static_cast<long long>(bareRows),
            static_cast<long long>(entries), b, l / b,
            volumeLevel ? qPrintable(QStringLiteral(", target < %1 ms: %2")
                                         .arg(kTargetMs)
                                         .arg(l < kTargetMs ? QStringLiteral("met") : QStringLiteral("MISSED")))
                        : "");
        // Only the volume's level can fail the run; the year folder is printed for information.
        // The exit code follows this flag.
        met = met && (!volumeLevel || l < kTargetMs);
    }
    QCoro::waitFor(closeCatalogueDatabase(db));
    return met ? 0 : 1;
}
