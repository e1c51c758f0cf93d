// Writes 100,000 files rows and 200,000 copies rows in one transaction three ways:
// through the bulk entry point, through one awaited call per statement, and through
// the raw SQLite C API; prints the three rates and their ratios.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <sqlite3.h>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"

using namespace corvanta;

namespace {

constexpr int kFiles = 100'000;
constexpr int kCopiesPerFile = 2;
// Each file counts once for itself and once per copy: 100,000 * 3 = 300,000 rows, the figure all
// three rates divide by.
constexpr int kRows = kFiles * (1 + kCopiesPerFile);

const QString kInsertFile
    = QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, ?)");
const QString kInsertCopy
    = QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)");

QString hashOf(int i)
{
    // The 64-bit product differs for each i and can't overflow in this range. For i = 1 it gives
    // twelve zeros and then 9e3779b1.
    return QStringLiteral("%1").arg(quint64(i) * 2654435761ULL, 20, 16, QLatin1Char('0')).right(20);
}

// Carries no id: in an empty table SQLite numbers the rows from 1 in insertion order, and copyArgs
// counts on that.
SqlArgs fileArgs(int i)
{
    return sqlArgs(
        hashOf(i), QStringLiteral("IMG_%1.jpg").arg(i), qint64(1'000'000 + i), 0, qint64(1'600'000'000'000LL + i));
}

// File i has id i + 1, so the files must go in first, in order, into an empty catalogue. The first
// copy belongs to volume 1 and the other to none. Any k above 0 gives the same row, so raising
// kCopiesPerFile past 2 would need a new path or device here.
SqlArgs copyArgs(int i, int k)
{
    if (k == 0)
        return sqlArgs(qint64(i + 1), QStringLiteral("SER1"), QStringLiteral("2024/IMG_%1.jpg").arg(i), 1, qint64(1));
    return sqlArgs(qint64(i + 1), QStringLiteral("phone-1"), QStringLiteral("/DCIM/IMG_%1.jpg").arg(i), 1, nullptr);
}

// A fresh support folder per run, so every run writes into an empty catalogue.
void useFreshSupportFolder(const QTemporaryDir &root, const char *name)
{
    const QString dir = root.filePath(QString::fromLatin1(name));
    QDir().mkpath(dir);
    // Has to be set before the run opens its CatalogueDatabase, or that would still find the
    // folder of the run before.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir));
}

// Waits for each statement before sending the next, so the cost of one round trip is paid 300,000
// times. The handle is held by reference and must outlive the task.
QCoro::Task<> awaitedWrites(TransactionHandle &tx)
{
    for (int i = 0; i < kFiles; ++i) {
        SqlArgs args = fileArgs(i);
        co_await executeSql(tx, kInsertFile, std::move(args));
    }
    for (int i = 0; i < kFiles; ++i) {
        for (int k = 0; k < kCopiesPerFile; ++k) {
            SqlArgs args = copyArgs(i, k);
            co_await executeSql(tx, kInsertCopy, std::move(args));
        }
    }
}

// Run before the clock starts, so that opening the file and creating the tables count in neither
// of the two runs that use it.
QCoro::Task<> openAndCreate(CatalogueDatabase &db)
{
    co_await executeSql(db, QStringLiteral("SELECT 1"));
}

double runBulk(const QTemporaryDir &root)
{
    useFreshSupportFolder(root, "bulk");
    CatalogueDatabase db;
    QCoro::waitFor(openAndCreate(db));
    QElapsedTimer timer;
    timer.start();
    // The whole loop is handed over as one function working directly on the connection, so there
    // is one wait in all. Each statement is prepared once and run again with new values.
    QCoro::waitFor(runBulkTransaction<void>(db, [](SqliteConnection &c) {
        auto files = c.prepare(kInsertFile);
        for (int i = 0; i < kFiles; ++i)
            files->run(fileArgs(i));
        auto copies = c.prepare(kInsertCopy);
        for (int i = 0; i < kFiles; ++i)
            for (int k = 0; k < kCopiesPerFile; ++k)
                copies->run(copyArgs(i, k));
    }));
    return timer.nsecsElapsed() / 1e9;
}

double runAwaited(const QTemporaryDir &root)
{
    useFreshSupportFolder(root, "awaited");
    CatalogueDatabase db;
    QCoro::waitFor(openAndCreate(db));
    QElapsedTimer timer;
    timer.start();
    // The lambda isn't a coroutine itself; it passes on the task of awaitedWrites, whose frame
    // keeps the reference to the handle.
    QCoro::waitFor(runInTransaction(db, [](TransactionHandle &tx) { return awaitedWrites(tx); }));
    return timer.nsecsElapsed() / 1e9;
}

// The UTF-8 buffer is freed on return, so SQLite has to copy it. Converting from QString here
// keeps that cost in the raw time too, as the other two ways also start from QString.
void bindText(sqlite3_stmt *s, int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(s, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

double runRaw(const QTemporaryDir &root)
{
    const QString path = root.filePath(QStringLiteral("raw.db"));
    {
        // The tables come from the catalogue's own creation function, so all three ways write into
        // the same schema. The block closes this connection before the raw one opens.
        auto setup = SqliteConnection::open(path, SqliteConnection::Mode::ReadWriteCreate, kCatalogueBusyTimeoutMs);
        catalogueOnCreate(*setup);
    }
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    QElapsedTimer timer;
    timer.start();
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_stmt *files = nullptr;
    sqlite3_stmt *copies = nullptr;
    const QByteArray fileSql = kInsertFile.toUtf8();
    const QByteArray copySql = kInsertCopy.toUtf8();
    // Prepared after the clock starts, as in the bulk run, so both times include it.
    sqlite3_prepare_v2(db, fileSql.constData(), -1, &files, nullptr);
    sqlite3_prepare_v2(db, copySql.constData(), -1, &copies, nullptr);
    for (int i = 0; i < kFiles; ++i) {
        bindText(files, 1, hashOf(i));
        bindText(files, 2, QStringLiteral("IMG_%1.jpg").arg(i));
        sqlite3_bind_int64(files, 3, 1'000'000 + i);
        sqlite3_bind_int64(files, 4, 0);
        sqlite3_bind_int64(files, 5, 1'600'000'000'000LL + i);
        // An insert that returns no rows finishes in a single step, so anything but SQLITE_DONE is
        // a failure. It goes to stderr and the loop carries on.
        if (sqlite3_step(files) != SQLITE_DONE)
            std::fprintf(stderr, "raw insert failed: %s\n", sqlite3_errmsg(db));
        sqlite3_reset(files);
    }
    for (int i = 0; i < kFiles; ++i) {
        for (int k = 0; k < kCopiesPerFile; ++k) {
            sqlite3_bind_int64(copies, 1, i + 1);
            bindText(copies, 2, k == 0 ? QStringLiteral("SER1") : QStringLiteral("phone-1"));
            bindText(copies, 3,
                k == 0 ? QStringLiteral("2024/IMG_%1.jpg").arg(i) : QStringLiteral("/DCIM/IMG_%1.jpg").arg(i));
            sqlite3_bind_int64(copies, 4, 1);
            // The volume is bound on each pass because the rows alternate between 1 and null, and
            // a reset doesn't clear the value before.
            if (k == 0)
                sqlite3_bind_int64(copies, 5, 1);
            else
                sqlite3_bind_null(copies, 5);
            if (sqlite3_step(copies) != SQLITE_DONE)
                std::fprintf(stderr, "raw insert failed: %s\n", sqlite3_errmsg(db));
            sqlite3_reset(copies);
        }
    }
    sqlite3_finalize(files);
    sqlite3_finalize(copies);
    sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    // Read after the commit, so writing the transaction out is part of the result; closing isn't.
    const double seconds = timer.nsecsElapsed() / 1e9;
    sqlite3_close(db);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // The raw run gives the reference time that both ratios below divide by. Each run has a
    // database of its own under the same root.
    const double raw = runRaw(root);
    const double bulk = runBulk(root);
    const double awaited = runAwaited(root);
    std::printf(
        "catalogue write: %d files rows + %d copies rows in one transaction\n", kFiles, kFiles * kCopiesPerFile);
    std::printf("  raw C API        %8.3f s  %10.0f rows/s\n", raw, kRows / raw);
    std::printf("  bulk entry point %8.3f s  %10.0f rows/s\n", bulk, kRows / bulk);
    std::printf("  awaited per row  %8.3f s  %10.0f rows/s\n", awaited, kRows / awaited);
    // The target is only printed: the exit code is 0 whatever the ratio, and 1 only when there is
    // no temporary folder.
    std::printf("  bulk / raw time    %.2fx (target <= 1.5x)\n", bulk / raw);
    std::printf("  awaited / raw time %.2fx\n", awaited / raw);
    return 0;
}
