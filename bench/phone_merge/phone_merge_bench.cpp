// 100,000 files, each with a copy on a mounted volume at "<album>/<name>", and a merge
// request of the same entries (matching albums, 20,000 tags). The whole "/merge" route
// over HTTPS, from the request's first byte to the reply's last, on a fresh catalogue
// each time, against its floor: a raw C-API insert of the same 100,000 files and
// 100,000 phone copies (prepared, one transaction, a fresh file). Each the median of
// three. Prints the process's peak memory during the route above what it held before,
// and what it holds once the route is over. Targets: the route at most 3x the raw
// insert, its peak under 300 MB, its memory returned afterwards. Then, for
// information, the merge transaction alone (first merge and again).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <sqlite3.h>
#include <vector>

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

namespace {

using Json = nlohmann::ordered_json;

constexpr int kFiles = 100'000;
constexpr int kTags = 20'000;
constexpr double kTargetRatio = 3.0;
constexpr double kTargetPeakMB = 300.0;
constexpr int kRuns = 3;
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

struct RouteRun {
    double ms = 0;
    int status = 0;
    qint64 replyBytes = 0;
    double peakAboveMB = 0; // peak during the route above the resident memory before it
    double residentAfterMB = 0; // resident memory once the route is over, above before
};

// One "/merge" of the whole index on a fresh catalogue of the computer's files, sent
// by curl from a process of its own, so only the program's memory is counted.
RouteRun runRoute(const QString &home, const QString &bodyFile)
{
    createCatalogue(home);
    seedVolumeCopies(catalogueIn(home));
    BenchMergeHost merge;
    BenchPhoneHost host;
    host.catalogue = std::make_shared<CatalogueDatabase>();
    host.roots = {{1, QStringLiteral("/media/u/Foto")}};
    host.merge = &merge;
    RouteRun run;
    const QString replyFile = home + QStringLiteral("/../reply.json");
    {
        PhonePart part(host);
        listenOnLoopback(part);
        QCoro::waitFor(part.startListeners());
        const QString token = part.issueDeviceToken(kPhone, QStringLiteral("Bench"));
        QCoro::waitFor(executeSql(*host.catalogue, QStringLiteral("SELECT 1")));
        ::malloc_trim(0);
        const qint64 before = residentKiB();
        resetPeak();
        QProcess curl;
        curl.setProgram(QStringLiteral("curl"));
        curl.setArguments({QStringLiteral("-sk"), QStringLiteral("-o"), replyFile, QStringLiteral("-w"),
            QStringLiteral("%{http_code}"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
            QStringLiteral("-H"), QLatin1String(kDeviceIdHeader) + QStringLiteral(": ") + kPhone, QStringLiteral("-H"),
            QLatin1String(kDeviceTokenHeader) + QStringLiteral(": ") + token, QStringLiteral("--data-binary"),
            QLatin1Char('@') + bodyFile,
            QStringLiteral("https://127.0.0.1:%1/merge").arg(part.server().httpsPort())});
        QElapsedTimer timer;
        timer.start();
        curl.start();
        while (curl.state() != QProcess::NotRunning)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        run.ms = timer.nsecsElapsed() / 1e6;
        run.peakAboveMB = (peakKiB() - before) / 1024.0;
        run.status = QString::fromLatin1(curl.readAllStandardOutput()).toInt();
        run.replyBytes = QFileInfo(replyFile).size();
        // The pins and counts that follow a merge, and the reply's last writes, settle.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 2'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        run.residentAfterMB = (residentKiB() - before) / 1024.0;
    }
    QCoro::waitFor(closeCatalogueDatabase(*host.catalogue));
    QFile::remove(replyFile);
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QString rawHome = scratch.path() + QStringLiteral("/raw");
    const QString mergeHome = scratch.path() + QStringLiteral("/merge");
    const QString routeHome = scratch.path() + QStringLiteral("/route");
    for (const QString &folder : {rawHome, mergeHome, routeHome})
        QDir().mkpath(folder);
    LogService::initSync();

    std::vector<double> raws;
    for (int run = 0; run < kRuns; ++run) {
        createCatalogue(rawHome);
        raws.push_back(rawInsert(catalogueIn(rawHome)));
        QDir(rawHome).removeRecursively();
        QDir().mkpath(rawHome);
    }
    const double rawMs = median(raws);

    const QByteArray bytes = QByteArray::fromStdString(requestBody().dump());
    const QString bodyFile = scratch.path() + QStringLiteral("/body.json");
    {
        QFile file(bodyFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the request body");
    }
    std::vector<double> routes;
    double peak = 0;
    double after = 0;
    RouteRun last;
    for (int run = 0; run < kRuns; ++run) {
        last = runRoute(routeHome, bodyFile);
        routes.push_back(last.ms);
        peak = std::max(peak, last.peakAboveMB);
        after = std::max(after, last.residentAfterMB);
        std::printf("  /merge run %d: %.1f ms, status %d, reply %.1f MB, peak +%.1f MB, after +%.1f MB   [load %s]\n",
            run + 1, last.ms, last.status, last.replyBytes / 1e6, last.peakAboveMB, last.residentAfterMB,
            qPrintable(loadAverage()));
    }
    const double routeMs = median(routes);
    std::printf("raw insert (%d files, %d phone copies): %.1f ms (median of %d)\n", kFiles, kFiles, rawMs, kRuns);
    std::printf("/merge route (%.1f MB request, %d files, %d tags): %.1f ms (median of %d), %.2fx the raw insert "
                "(target <= %.1f)\n",
        bytes.size() / 1e6, kFiles, kTags, routeMs, kRuns, routeMs / rawMs, kTargetRatio);
    std::printf("/merge peak memory above the idle program: %.1f MB (target < %.0f MB); held after it: %.1f MB\n", peak,
        kTargetPeakMB, after);

    // For information: the transaction alone.
    createCatalogue(mergeHome);
    seedVolumeCopies(catalogueIn(mergeHome));
    const auto request = std::make_shared<const MergeRequest>(
        decodeMergeRequest(bytes.constData(), bytes.constData() + bytes.size()));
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
    std::printf("applyPhoneIndex alone: first merge %.1f ms (%.2fx the raw insert), again %.1f ms   [load %s]\n",
        firstMs, firstMs / rawMs, repeatMs, qPrintable(loadAverage()));
    const bool met = last.status == 200 && routeMs / rawMs <= kTargetRatio && peak < kTargetPeakMB;
    return met ? 0 : 1;
}
