#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <ctime>

#include <nlohmann/json.hpp>

#include "../safety/deletion_fixture.h"
#include "host/host_channel.h"
#include "kit/kit_phone.h"
#include "map/map_part.h"
#include "map/thumbnails.h"
#include "phone/phone_part.h"
#include "phone/request_gate.h"

namespace corvanta::testing {

// The real phone link, started once by the test (the start-up sequence finds it running).
class ListeningPhone final : public PhonePart {
public:
    using PhonePart::PhonePart;
    QCoro::Task<> startListeners() override
    {
        if (started)
            co_return;
        started = true;
        QCoro::Task<> starting = PhonePart::startListeners();
        co_await std::move(starting);
    }
    bool started = false;
};

// Counts the home-screen refreshes a merge starts.
class RecordingVolumes final : public VolumesPart {
public:
    RecordingVolumes(VolumesHost &host, int &videoReads)
        : VolumesPart(host)
        , reads(videoReads)
    { }
    QCoro::Task<> initialiseDrives() override
    {
        markDrivesInitialised();
        co_return;
    }
    QCoro::Task<> readVideoLocations() override
    {
        ++reads;
        co_return;
    }
    int &reads;
};

class RecordingMap final : public MapPart {
public:
    RecordingMap(MapHost &host, int &refreshes)
        : MapPart(host)
        , count(refreshes)
    { }
    QCoro::Task<> _refreshPinsFromDb() override
    {
        ++count;
        co_return;
    }
    int &count;
};

// A started controller with the real phone listeners on 127.0.0.1, the host's real
// Trash, archive disk A mounted (volume 1) and backup disk B unplugged (volume 2).
class MergeTest : public ControllerTest {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override
    {
        m_savedTz = qgetenv("TZ");
        qputenv("TZ", "CET-1");
        ::tzset();
        ControllerTest::SetUp();
        services.channel = &trash;
        HomeParts parts;
        parts.phone = [](PhoneHost &h) { return std::make_unique<ListeningPhone>(h); };
        parts.volumes = [this](VolumesHost &h) { return std::make_unique<RecordingVolumes>(h, videoReads); };
        parts.map = [this](MapHost &h) { return std::make_unique<RecordingMap>(h, pinRefreshes); };
        make(std::move(parts)).start();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        runTask(createPendingDeletionsTable(*db));
        runTask(createTrashLogTable(*db));
        runTask(createVanishedFileHashesTable(*db));
        PhoneListenOptions options;
        options.anyAddress = QHostAddress::LocalHost;
        options.discoveryPort = options.transferPort = options.httpsPort = options.loopbackPort = 0;
        phone().setListenOptions(options);
        runTask(phone().startListeners());
        token = phone().issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Pixel"));

        archive = mountDisk(QStringLiteral("A"), QStringLiteral("AAAA1111"));
        addVolume(1, QStringLiteral("AAAA1111"), QString(), false, archive);
        addVolume(2, QStringLiteral("BBBB2222"), QString(), true, std::nullopt);
    }
    void TearDown() override
    {
        // Work the reply started after it went out ends before the controller goes.
        spinUntil([] { return false; }, 50);
        if (db)
            runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
        if (m_savedTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_savedTz);
        ::tzset();
    }

    PhonePart &phone() { return controller->phone(); }

    KitHttpReply merge(const Json &body) { return post(QByteArray::fromStdString(body.dump())); }
    KitHttpReply post(const QByteArray &body)
    {
        const QList<QPair<QByteArray, QByteArray>> headers
            = {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, token.toLatin1()}};
        const quint16 port = phone().server().httpsPort();
        const std::optional<KitHttpReply> reply = besideLoop([&]() -> std::optional<KitHttpReply> {
            KitConnection c(port, KitTls::Any);
            if (!c.ok() || !c.write(KitConnection::request("POST", "/merge", headers, body)))
                return std::nullopt;
            return c.readReply(60'000);
        });
        return reply.value_or(KitHttpReply());
    }
    static Json replyJson(const KitHttpReply &reply) { return Json::parse(reply.body.toStdString()); }

    void exec(const QString &sql, SqlArgs args = {}) { runTask(executeSql(*db, sql, std::move(args))); }
    QStringList rows(const QString &sql)
    {
        QStringList out;
        for (const ResultRow &row : runTask(selectRows(customSelect(*db, sql)))) {
            QStringList values;
            for (const SqlValue &v : row.values())
                values << v.displayText();
            out << values.join(QLatin1Char('|'));
        }
        return out;
    }
    qint64 count(const QString &table)
    {
        return rows(QStringLiteral("SELECT COUNT(*) FROM ") + table).value(0).toLongLong();
    }

    QString mountDisk(const QString &name, const QString &serial)
    {
        QDir().mkpath(base(name));
        platform::BlockFacts facts;
        facts.label = name;
        facts.fsUuid = serial;
        facts.bus = QStringLiteral("usb");
        disks.mount(base(name), QStringLiteral("/dev/sd") + name, facts);
        return base(name);
    }
    void addVolume(
        qint64 id, const QString &serial, const QString &scanFrom, bool isBackup, std::optional<QString> mountRoot)
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, serial_number, scan_from, is_backup, type) "
                            "VALUES (?, ?, '', ?, ?, ?, ?)"),
            sqlArgs(id, QStringLiteral("V%1").arg(id), serial, scanFrom, isBackup, isBackup ? 1 : 0));
        if (mountRoot)
            controller->volumes().mountVolume(id, *mountRoot + scanFrom);
    }
    // A file on the archive at `relative` with these bytes, catalogued with its copy.
    QString addArchiveFile(const QString &relative, const QByteArray &bytes, const QString &name = {})
    {
        const QString path = archive + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        const QString hash = bytesFingerprint(bytes);
        addFile(hash, name.isEmpty() ? QFileInfo(relative).fileName() : name);
        addCopy(hash, QStringLiteral("AAAA1111"), relative, 1);
        return hash;
    }
    void addFile(const QString &hash, const QString &name = QStringLiteral("x.jpg"))
    {
        exec(QStringLiteral("INSERT INTO files (hash, name, size) VALUES (?, ?, 1)"), sqlArgs(hash, name));
    }
    void addCopy(
        const QString &hash, const QString &device, const QString &path, std::optional<qint64> volumeId, int status = 1)
    {
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT id, ?, ?, ?, ? "
                            "FROM files WHERE hash = ?"),
            sqlArgs(device, path, status, volumeId, hash));
    }
    QStringList copiesOf(const QString &hash)
    {
        return rows(QStringLiteral("SELECT c.device_id, c.path, COALESCE(c.volume_id, '-') FROM copies c JOIN files f "
                                   "ON f.id = c.file_id WHERE f.hash = '%1' ORDER BY c.id")
                        .arg(hash));
    }
    QStringList logWith(const QString &part) const
    {
        QStringList out;
        for (const QString &line : logMessages()) {
            if (line.contains(part))
                out << line;
        }
        return out;
    }
    std::optional<QString> handshake()
    {
        return runTask(settingsGet(*db, settingsKey::lastSyncHandshake, QStringLiteral("phone-1")));
    }

    host::HostChannel trash{false, QStringLiteral("/usr/bin/corvanta")};
    int videoReads = 0;
    int pinRefreshes = 0;
    std::shared_ptr<CatalogueDatabase> db;
    QString token;
    QTemporaryDir mounts;
    FixtureMountBase base{mounts.path() + QStringLiteral("/media/")};
    FakeDiskSource disks;
    QString archive;

private:
    QByteArray m_savedTz;
};

} // namespace corvanta::testing
