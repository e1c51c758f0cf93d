// 100,000 files, each with a copy on a mounted volume at "<album>/<name>", and a merge
// request of the same entries (matching albums, 20,000 tags), decoded once. The merge
// transaction runs on a first merge (every phone copy new) and again (every row
// there), each against a raw C-API insert of the same 100,000 files and 100,000 phone
// copies (prepared, one transaction, a fresh file). Then, for information, the whole
// "/merge" route over HTTPS from the request's first byte to the reply's last, and
// the process's peak memory.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/bench_memory.h"
#include "kit/bench_phone.h"
#include "kit/bench_sqlite.h"
#include "kit/kit_phone.h"
#include "phone/merge_host.h"
#include "phone/merge_request.h"
#include "phone/phone_host.h"
#include "phone/phone_media_host.h"
#include "phone/phone_merge.h"
#include "phone/phone_part.h"
#include "phone/request_gate.h"
#include "platform/clock.h"

using namespace corvanta;
using namespace corvanta::bench;
using corvanta::testing::KitConnection;
using corvanta::testing::KitHttpReply;
using corvanta::testing::KitTls;

namespace {

using Json = nlohmann::ordered_json;

constexpr int kFiles = 100'000;
constexpr int kTags = 20'000;
constexpr double kTargetRatio = 3.0;
const QString kPhone = QStringLiteral("phone-1");

QString hashOf(int i)
{
    return QStringLiteral("%1").arg(quint64(i) * 0x9E3779B97F4A7C15ull % 0xFFFFFFFFFFFFFFull, 20, 16, QLatin1Char('0'));
}
QString nameOf(int i)
{
    return QStringLiteral("IMG_%1.JPG").arg(i, 6, 10, QLatin1Char('0'));
}
QString albumOf(int i)
{
    return QStringLiteral("Album %1").arg(i % 50);
}
qint64 sizeOf(int i)
{
    return 1'000'000 + qint64(i) * 7;
}
qint64 createdOf(int i)
{
    return 1'600'000'000'000 + qint64(i) * 1000;
}

// The computer's files with their volume copies, written straight.
void seedVolumeCopies(const QString &path)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db,
              "INSERT INTO volumes (id, label, type, root_path, scan_from, serial_number, is_backup) VALUES "
              "(1, 'Foto', 0, '/media/u/Foto', '', 'FOTO1', 0)",
              nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt *file = nullptr;
    sqlite3_stmt *copy = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, 0, ?)", -1, &file,
              nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'FOTO1', ?, 1, 1)", -1,
              &copy, nullptr),
        db);
    for (int i = 1; i <= kFiles; ++i) {
        const QByteArray hash = hashOf(i).toUtf8();
        const QByteArray name = nameOf(i).toUtf8();
        const QByteArray where = (albumOf(i) + QLatin1Char('/') + nameOf(i)).toUtf8();
        sqlite3_bind_int(file, 1, i);
        sqlite3_bind_text(file, 2, hash.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 4, sizeOf(i));
        sqlite3_bind_int64(file, 5, createdOf(i));
        check(sqlite3_step(file), db);
        sqlite3_reset(file);
        sqlite3_bind_int(copy, 1, i);
        sqlite3_bind_text(copy, 2, where.constData(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(copy), db);
        sqlite3_reset(copy);
    }
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// The floor: the same files and phone copies inserted into an empty catalogue.
double rawInsert(const QString &path)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    QElapsedTimer timer;
    timer.start();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt *file = nullptr;
    sqlite3_stmt *copy = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO files (id, hash, name, size, created_at, lat, lng, media_type, description) VALUES (?, ?, "
              "?, ?, ?, NULL, NULL, 0, '')",
              -1, &file, nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO copies (file_id, device_id, path, status, uploaded_at) VALUES (?, 'phone-1', ?, 1, ?)", -1,
              &copy, nullptr),
        db);
    for (int i = 1; i <= kFiles; ++i) {
        const QByteArray hash = hashOf(i).toUtf8();
        const QByteArray name = nameOf(i).toUtf8();
        const QByteArray where = (QStringLiteral("/DCIM/") + albumOf(i) + QLatin1Char('/') + nameOf(i)).toUtf8();
        sqlite3_bind_int(file, 1, i);
        sqlite3_bind_text(file, 2, hash.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 4, sizeOf(i));
        sqlite3_bind_int64(file, 5, createdOf(i));
        check(sqlite3_step(file), db);
        sqlite3_reset(file);
        sqlite3_bind_int(copy, 1, i);
        sqlite3_bind_text(copy, 2, where.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(copy, 3, 1'700'000'000'000);
        check(sqlite3_step(copy), db);
        sqlite3_reset(copy);
    }
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    const double ms = timer.nsecsElapsed() / 1e6;
    sqlite3_close(db);
    return ms;
}

Json requestBody()
{
    Json files = Json::array();
    for (int i = 1; i <= kFiles; ++i) {
        files.push_back(Json{{"id", hashOf(i).toStdString()}, {"name", nameOf(i).toStdString()}, {"size", sizeOf(i)},
            {"created_at", createdOf(i)}, {"media_type", 0},
            {"path", (QStringLiteral("/DCIM/") + albumOf(i) + QLatin1Char('/') + nameOf(i)).toStdString()},
            {"folder", albumOf(i).toStdString()}});
    }
    Json tags = Json::array();
    for (int i = 1; i <= kTags; ++i)
        tags.push_back(Json{{"file_id", hashOf(i * 5).toStdString()}, {"tag", ("tag " + std::to_string(i % 300))}});
    return Json{{"device_id", "phone-1"}, {"files", files}, {"tags", tags}, {"is_last", true}};
}

class BenchMergeHost final : public MergeHost {
public:
    bool skipWhatsApp() const override { return true; }
    QCoro::Task<bool> moveToSystemTrash(QString) override { co_return false; }
    QCoro::Task<> refreshTrashNotice() override { co_return; }
    QCoro::Task<QStringList> listPendingDeletions() override { co_return QStringList(); }
    void startReadVideoLocations() override { }
};

// A fresh catalogue file with the late tables, closed again.
void createCatalogue(const QString &folder)
{
    qputenv("HOME", folder.toUtf8());
    qputenv("XDG_DATA_HOME", (folder + QStringLiteral("/.local/share")).toUtf8());
    auto creating = std::make_shared<CatalogueDatabase>();
    QCoro::waitFor(createPendingDeletionsTable(*creating));
    QCoro::waitFor(createVanishedFileHashesTable(*creating));
    QCoro::waitFor(createTrashLogTable(*creating));
    QCoro::waitFor(closeCatalogueDatabase(*creating));
}

QString catalogueIn(const QString &folder)
{
    return folder + QStringLiteral("/.local/share/Corvanta/corvanta.db");
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    QCoreApplication app(argc, argv);
    const QString rawHome = scratch.path() + QStringLiteral("/raw");
    const QString mergeHome = scratch.path() + QStringLiteral("/merge");
    const QString routeHome = scratch.path() + QStringLiteral("/route");
    for (const QString &folder : {rawHome, mergeHome, routeHome})
        QDir().mkpath(folder);

    createCatalogue(rawHome);
    const double rawMs = rawInsert(catalogueIn(rawHome));

    createCatalogue(mergeHome);
    seedVolumeCopies(catalogueIn(mergeHome));
    const Json body = requestBody();
    const auto request = std::make_shared<const MergeRequest>(readMergeRequest(nlohmann::json::parse(body.dump())));
    auto database = std::make_shared<CatalogueDatabase>();
    QCoro::waitFor(executeSql(*database, QStringLiteral("SELECT 1")));
    PhoneIndexContext context{kPhone, corvanta::clock().epochMs(), true};
    auto timedMerge = [&] {
        QElapsedTimer timer;
        timer.start();
        const std::vector<AlbumMove> moves = QCoro::waitFor(applyPhoneIndex(*database, request, context));
        if (!moves.empty())
            qFatal("unexpected album moves: %zu", moves.size());
        return timer.nsecsElapsed() / 1e6;
    };
    const double firstMs = timedMerge();
    const double repeatMs = timedMerge();
    QCoro::waitFor(closeCatalogueDatabase(*database));
    std::printf("raw insert (%d files, %d phone copies): %.1f ms\n", kFiles, kFiles, rawMs);
    std::printf("applyPhoneIndex first merge (%d files, %d tags): %.1f ms, ratio %.2f (target %.1f)\n", kFiles, kTags,
        firstMs, firstMs / rawMs, kTargetRatio);
    std::printf(
        "applyPhoneIndex repeat: %.1f ms, ratio %.2f (target %.1f)\n", repeatMs, repeatMs / rawMs, kTargetRatio);

    // The route, for information: a fresh catalogue of the same files.
    createCatalogue(routeHome);
    seedVolumeCopies(catalogueIn(routeHome));
    LogService::initSync();
    BenchMergeHost merge;
    BenchPhoneHost host;
    host.catalogue = std::make_shared<CatalogueDatabase>();
    host.roots = {{1, QStringLiteral("/media/u/Foto")}};
    host.merge = &merge;
    PhonePart part(host);
    listenOnLoopback(part);
    QCoro::waitFor(part.startListeners());
    const QString token = part.issueDeviceToken(kPhone, QStringLiteral("Bench"));
    const QList<QPair<QByteArray, QByteArray>> headers
        = {{kDeviceIdHeader, kPhone.toUtf8()}, {kDeviceTokenHeader, token.toUtf8()}};
    const QByteArray bytes = QByteArray::fromStdString(body.dump());
    const QByteArray wire = KitConnection::request("POST", "/merge", headers, bytes);
    const qint64 before = peakKiB();
    resetPeak();
    KitHttpReply reply;
    double routeMs = 0;
    const quint16 port = part.server().httpsPort();
    besideLoop([&] {
        KitConnection c(port, KitTls::Any);
        QElapsedTimer timer;
        timer.start();
        c.write(wire);
        reply = c.readReply(600'000).value_or(KitHttpReply());
        routeMs = timer.nsecsElapsed() / 1e6;
    });
    std::printf("/merge route (%.1f MB request, status %d, %.1f MB reply): %.1f ms (no target)\n", bytes.size() / 1e6,
        reply.status, reply.body.size() / 1e6, routeMs);
    std::printf("peak resident: %lld KiB before the route, %lld KiB during it\n", before, peakKiB());
    QCoro::waitFor(closeCatalogueDatabase(*host.catalogue));
    return 0;
}
