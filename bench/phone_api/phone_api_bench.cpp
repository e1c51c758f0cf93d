// One catalogue of 100,000 files, each with a copy on a volume (a third on a backup
// volume) and a copy on the phone. The phone link listens on 127.0.0.1 and the test
// kit's phone asks, over HTTPS with valid credentials: /needed with 100,000 ids (a
// tenth unknown) and the unfiltered /files (200,000 rows), each timed from the first
// request byte to the last reply byte against the raw SQLite C API stepping the same
// statement, best of three; then, without a target, /known_by_meta with 100,000
// entries against 250 raw batches and "list_new_files" with 100,000 ids on the
// transfer socket.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "kit/bench_memory.h"
#include "kit/bench_phone.h"
#include "kit/bench_sqlite.h"
#include "kit/kit_phone.h"
#include "phone/catalogue_routes.h"
#include "phone/phone_host.h"
#include "phone/phone_media_host.h"
#include "phone/phone_part.h"
#include "phone/request_gate.h"

using namespace corvanta;
using namespace corvanta::bench;
using corvanta::testing::KitConnection;
using corvanta::testing::KitHttpReply;
using corvanta::testing::KitTls;

namespace {

using Json = nlohmann::ordered_json;

// Keep this a multiple of 400: the raw /known_by_meta loop runs kFiles / 400 whole batches and
// would leave out a remainder.
constexpr int kFiles = 100'000;
constexpr int kRuns = 3;
constexpr double kTargetRatio = 2.0;
const QString kPhone = QStringLiteral("phone-1");

// The factor is odd, so multiplying modulo 2^64 gives different numbers different hashes. The
// result is padded to 16 hex digits: 1 gives "9e3779b97f4a7c15". generate() and the request bodies
// both call this, which is what makes the ids match.
QString hashOf(int i)
{
    return QStringLiteral("%1").arg(quint64(i) * 0x9E3779B97F4A7C15ull, 16, 16, QLatin1Char('0'));
}
QString nameOf(int i)
{
    return QStringLiteral("IMG_%1.JPG").arg(i, 6, 10, QLatin1Char('0'));
}
// The step of 7 gives each file a size of its own, from 1,000,007 to 1,700,000, so a look-up by
// size finds one file.
qint64 sizeOf(int i)
{
    return 1'000'000 + qint64(i) * 7;
}

// Fills the catalogue through the C API. The tables must already exist, so main() opens and closes
// the file with CatalogueDatabase first. One transaction around all the inserts avoids a commit
// for each row.
void generate(const QString &path)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db,
              "INSERT INTO volumes (id, label, type, root_path, is_backup) VALUES"
              " (1, 'Foto', 1, '/media/u/Foto', 0), (2, 'Backup', 1, '/media/u/Backup', 1)",
              nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt *file = nullptr;
    sqlite3_stmt *copy = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, 0, ?)", -1, &file,
              nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)", -1, &copy,
              nullptr),
        db);
    for (int i = 1; i <= kFiles; ++i) {
        const QByteArray hash = hashOf(i).toUtf8();
        const QByteArray name = nameOf(i).toUtf8();
        sqlite3_bind_int(file, 1, i);
        // SQLITE_TRANSIENT makes SQLite take its own copy; a binding outlives sqlite3_reset(),
        // while these byte arrays end with the loop pass.
        sqlite3_bind_text(file, 2, hash.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 4, sizeOf(i));
        sqlite3_bind_int64(file, 5, 1'600'000'000'000 + qint64(i) * 1000);
        check(sqlite3_step(file), db);
        sqlite3_reset(file);

        // File 3 goes to volume 2 with status 0, files 1 and 2 to volume 1 with status 1.
        const bool backup = i % 3 == 0;
        // File 7 gets "2022/8/IMG_000007.JPG": 7 % 5 is 2 and 7 % 12 + 1 is 8.
        const QByteArray diskPath
            = QStringLiteral("%1/%2/%3").arg(2020 + i % 5).arg(i % 12 + 1).arg(nameOf(i)).toUtf8();
        sqlite3_bind_int(copy, 1, i);
        sqlite3_bind_text(copy, 2, "pc_local", -1, SQLITE_STATIC);
        sqlite3_bind_text(copy, 3, diskPath.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(copy, 4, backup ? 0 : 1);
        sqlite3_bind_int(copy, 5, backup ? 2 : 1);
        check(sqlite3_step(copy), db);
        sqlite3_reset(copy);

        const QByteArray phonePath = (QStringLiteral("DCIM/Camera/") + nameOf(i)).toUtf8();
        sqlite3_bind_int(copy, 1, i);
        sqlite3_bind_text(copy, 2, "phone-1", -1, SQLITE_STATIC);
        sqlite3_bind_text(copy, 3, phonePath.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(copy, 4, 1);
        // sqlite3_reset() keeps bindings, so without this the phone copy would carry the volume id
        // bound for the disk copy above.
        sqlite3_bind_null(copy, 5);
        check(sqlite3_step(copy), db);
        sqlite3_reset(copy);
    }
    // Both statements must be finalized before sqlite3_close(), which refuses to close a
    // connection that still has some.
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Steps a prepared statement to its end, reading every column as the route would.
qint64 stepAll(sqlite3_stmt *statement)
{
    qint64 rows = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            // Fetching the value makes SQLite do the column work that stepping alone may skip.
            // Whatever is not text is read as an integer, and NULL comes back as 0.
            if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
                (void)sqlite3_column_text(statement, c);
            else
                (void)sqlite3_column_int64(statement, c);
        }
        ++rows;
    }
    // Rewinds the statement for the next timed run; its bindings stay, so a caller whose values
    // don't change binds them once.
    sqlite3_reset(statement);
    return rows;
}

double bestOf(const std::function<void()> &run)
{
    double best = 1e18;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        best = qMin(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first, so it is destroyed last and the folder outlives everything that uses it. The
    // variables are set before the data folder is looked up below.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    QCoreApplication app(argc, argv);
    LogService::initSync();

    const QString supportFolder = appSupportDirSync();
    const QString path = supportFolder + QStringLiteral("/corvanta.db");
    {
        auto creating = std::make_shared<CatalogueDatabase>();
        QCoro::waitFor(executeSql(*creating, QStringLiteral("SELECT 1")));
        QCoro::waitFor(closeCatalogueDatabase(*creating));
    }
    QElapsedTimer generation;
    generation.start();
    generate(path);
    std::printf(
        "catalogue: %d files, %d copies, generated in %.1f s\n", kFiles, kFiles * 2, generation.elapsed() / 1000.0);

    BenchPhoneHost host;
    host.catalogue = std::make_shared<CatalogueDatabase>();
    PhonePart part(host);
    listenOnLoopback(part);
    QCoro::waitFor(part.startListeners());
    const QString token = part.issueDeviceToken(kPhone, QStringLiteral("Bench"));
    const QList<QPair<QByteArray, QByteArray>> headers
        = {{kDeviceIdHeader, kPhone.toUtf8()}, {kDeviceTokenHeader, token.toUtf8()}};
    // The listeners were asked for port 0, so the real numbers can be read only after
    // startListeners().
    const quint16 https = part.server().httpsPort();
    const quint16 transfer = part.server().transferPort();

    // A second, read-only connection to the same file, so the raw figures come from the same rows
    // the routes serve. db is borrowed from raw and ends with it.
    std::unique_ptr<SqliteConnection> raw = openReadOnlyCatalogue(path);
    sqlite3 *db = raw->handle();

    // From the request's first byte to the reply's last; connecting and the TLS
    // handshake come before.
    auto timedRequest = [&](const QByteArray &request, KitHttpReply &reply) {
        double best = 1e18;
        for (int i = 0; i < kRuns; ++i) {
            double ms = 0;
            // The client blocks while it waits, so it runs on the worker thread and this thread's
            // loop answers it. Capturing locals by reference works because besideLoop() joins the
            // worker before it returns.
            besideLoop([&] {
                KitConnection c(https, KitTls::Any);
                QElapsedTimer timer;
                timer.start();
                c.write(request);
                // Each run overwrites reply, so the caller parses the last one, outside the timed
                // span.
                reply = c.readReply(600'000).value_or(KitHttpReply());
                ms = timer.nsecsElapsed() / 1e6;
            });
            best = qMin(best, ms);
        }
        return best;
    };

    // /needed
    Json ids = Json::array();
    // Every tenth id matches no file: 10 is sent as "unknown-10", 11 as its real hash. That leaves
    // 90,000 ids the catalogue knows.
    for (int i = 1; i <= kFiles; ++i)
        ids.push_back({{"id", (i % 10 == 0 ? QStringLiteral("unknown-%1").arg(i) : hashOf(i)).toStdString()}});
    const QByteArray neededBody = QByteArray::fromStdString(Json{{"files", ids}, {"device_id", "phone-1"}}.dump());
    KitHttpReply reply;
    const double neededMs = timedRequest(KitConnection::request("POST", "/needed", headers, neededBody), reply);
    const size_t neededCount = Json::parse(reply.body.toStdString())["needed"].size();
    sqlite3_stmt *statement = nullptr;
    check(sqlite3_prepare_v2(db, neededStatement().toUtf8().constData(), -1, &statement, nullptr), db);
    sqlite3_bind_text(statement, 1, "phone-1", -1, SQLITE_STATIC);
    qint64 rawRows = 0;
    // Each run overwrites rawRows, so the count printed is that of one run, not the sum of three.
    const double neededRawMs = bestOf([&] { rawRows = stepAll(statement); });
    sqlite3_finalize(statement);
    // A ratio is route time over raw time: 300 ms against 200 ms prints 1.50.
    std::printf("/needed (%d ids, %zu needed, %lld rows): %.1f ms / raw %.1f ms, ratio %.2f (target %.1f)\n", kFiles,
        neededCount, rawRows, neededMs, neededRawMs, neededMs / neededRawMs, kTargetRatio);

    // /files
    const double filesMs = timedRequest(KitConnection::request("GET", "/files", headers), reply);
    const size_t fileRows = Json::parse(reply.body.toStdString())["files"].size();
    check(sqlite3_prepare_v2(db, filesStatement().toUtf8().constData(), -1, &statement, nullptr), db);
    const double filesRawMs = bestOf([&] { rawRows = stepAll(statement); });
    sqlite3_finalize(statement);
    std::printf("/files (%zu rows, %.1f MB): %.1f ms / raw %.1f ms (%lld rows), ratio %.2f (target %.1f)\n", fileRows,
        reply.body.size() / 1e6, filesMs, filesRawMs, rawRows, filesMs / filesRawMs, kTargetRatio);

    // /known_by_meta, no target
    Json entries = Json::array();
    // Names are sent in lower case, "img_000001.jpg" for the stored "IMG_000001.JPG", so they
    // match only where case is ignored; the sizes are equal.
    for (int i = 1; i <= kFiles; ++i)
        entries.push_back(
            {{"name", nameOf(i).toLower().toStdString()}, {"size", sizeOf(i)}, {"key", std::to_string(i)}});
    const QByteArray metaBody = QByteArray::fromStdString(Json{{"files", entries}, {"device_id", "phone-1"}}.dump());
    const double metaMs = timedRequest(KitConnection::request("POST", "/known_by_meta", headers, metaBody), reply);
    const size_t knownCount = Json::parse(reply.body.toStdString())["known"].size();
    check(sqlite3_prepare_v2(db, knownByMetaStatement(400).toUtf8().constData(), -1, &statement, nullptr), db);
    const double metaRawMs = bestOf([&] {
        // 100,000 / 400 gives 250 batches. Batch 0 binds the sizes of files 1 to 400, batch 249
        // those of 99,601 to 100,000.
        for (int batch = 0; batch < kFiles / 400; ++batch) {
            for (int j = 0; j < 400; ++j)
                sqlite3_bind_int64(statement, j + 1, sizeOf(batch * 400 + j + 1));
            // The 400 sizes take parameters 1 to 400, so the device id is number 401.
            sqlite3_bind_text(statement, 401, "phone-1", -1, SQLITE_STATIC);
            stepAll(statement);
        }
    });
    sqlite3_finalize(statement);
    std::printf("/known_by_meta (%d entries, %zu known): %.1f ms / raw %.1f ms (250 batches), ratio %.2f (no target)\n",
        kFiles, knownCount, metaMs, metaRawMs, metaMs / metaRawMs);

    // "list_new_files" on the transfer socket, no target
    Json listNew
        = Json{{"command", "list_new_files"}, {"device_id", "phone-1"}, {"token", token.toStdString()}, {"files", ids}};
    const QByteArray listBody = QByteArray::fromStdString(listNew.dump());
    QByteArray listReply;
    double listMs = 1e18;
    for (int i = 0; i < kRuns; ++i) {
        double ms = 0;
        besideLoop([&] {
            KitConnection c(transfer, KitTls::Any);
            QElapsedTimer timer;
            timer.start();
            // There is no HTTP framing here: the JSON goes out bare with the token inside it, the
            // sending side is ended, and the reply is read to its end.
            c.write(listBody);
            c.endSending();
            listReply = c.readToEnd(600'000);
            ms = timer.nsecsElapsed() / 1e6;
        });
        listMs = qMin(listMs, ms);
    }
    // The raw side is a plain read of every stored hash, with no ids compared, so this ratio is
    // only a rough guide.
    check(sqlite3_prepare_v2(db, "SELECT hash FROM files", -1, &statement, nullptr), db);
    const double listRawMs = bestOf([&] { stepAll(statement); });
    sqlite3_finalize(statement);
    std::printf("list_new_files (%d ids, %zu needed): %.1f ms / raw %.1f ms, ratio %.2f (no target)\n", kFiles,
        Json::parse(listReply.toStdString())["needed"].size(), listMs, listRawMs, listMs / listRawMs);
    // The peak is never reset, so it covers the whole run, including the generated request bodies
    // and the test phone's replies, which live in this same process.
    std::printf("peak resident: %lld KiB\n", peakKiB());

    // All raw statements are finalized by now, and db must not be used after this.
    raw.reset();
    QCoro::waitFor(closeCatalogueDatabase(*host.catalogue));
    // The targets are only printed: the exit code is 0 whether or not the ratios meet them.
    return 0;
}
