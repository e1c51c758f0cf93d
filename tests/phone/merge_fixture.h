/*
 * Gives merge tests a started controller that a phone can reach over a real local connection.
 * SetUp builds the controller with its own phone, volumes and map parts, attaches a catalogue,
 * starts the listeners and issues the device token that post later sends. A test then places files
 * on disk A, sends a body through merge or post, and reads the outcome from the reply, the copies
 * in the catalogue, the log and the counters. The counters live in the fixture and the parts hold
 * references to them, so they stay readable for as long as the test runs.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "../safety/deletion_fixture.h"
#include "catalogue/settings_store.h"
#include "host/host_channel.h"
#include "kit/catalogue_text.h"
#include "kit/counting_pins.h"
#include "kit/file_contents.h"
#include "kit/fixture_disks.h"
#include "kit/kit_phone.h"
#include "kit/time_zone.h"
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
        // Set before the first suspension, so a second call made while the listeners are still
        // starting returns at once instead of starting them twice. That second call does not wait
        // for the first to finish.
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
        // The base version is not called; the drives are only marked as ready.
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

// A started controller with the real phone listeners on 127.0.0.1, the host's real
// Trash, archive disk A mounted (volume 1) and backup disk B unplugged (volume 2).
class MergeTest
    : public ControllerTest
    , protected FixtureDisks
    , protected CatalogueText {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override
    {
        // Set before the base set-up and restored after the base tear-down, so the controller
        // lives under one zone. The value means one hour ahead of UTC without summer time: 12:00
        // UTC is 13:00 all year.
        m_zone.set("CET-1");
        ControllerTest::SetUp();
        services.channel = &trash;
        HomeParts parts;
        parts.phone = [](PhoneHost &h) { return std::make_unique<ListeningPhone>(h); };
        parts.volumes = [this](VolumesHost &h) { return std::make_unique<RecordingVolumes>(h, videoReads); };
        parts.map = [this](MapHost &h) { return std::make_unique<CountingPins>(h, pinRefreshes); };
        make(std::move(parts)).start();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        runTask(createPendingDeletionsTable(*db));
        runTask(createTrashLogTable(*db));
        runTask(createVanishedFileHashesTable(*db));
        PhoneListenOptions options;
        options.anyAddress = QHostAddress::LocalHost;
        // Port 0 lets the system pick free ports, so post has to ask the server for the actual
        // one. The options must be in place before startListeners runs.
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
        // The test framework runs TearDown even when SetUp stopped early, so the database may not
        // exist yet.
        if (db)
            runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
        m_zone.restore();
    }

    PhonePart &phone() { return controller->phone(); }

    KitHttpReply merge(const Json &body) { return post(QByteArray::fromStdString(body.dump())); }
    // Takes raw bytes, so a test can also send a body that is not JSON. When no reply comes, the
    // result is a default-constructed one.
    KitHttpReply post(const QByteArray &body)
    {
        const QList<QPair<QByteArray, QByteArray>> headers
            = {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, token.toLatin1()}};
        return exchangeBesideLoop(
            phone().server().httpsPort(), KitTls::Any, KitConnection::request("POST", "/merge", headers, body), 60'000)
            .value_or(KitHttpReply());
    }
    static Json replyJson(const KitHttpReply &reply) { return Json::parse(reply.body.toStdString()); }

    // The row is inserted before the mount. The two path parts are joined without a separator, so
    // a non-empty scanFrom needs its own leading slash; without a mountRoot the volume stays
    // unplugged.
    void addVolume(
        qint64 id, const QString &serial, const QString &scanFrom, bool isBackup, std::optional<QString> mountRoot)
    {
        insertVolume(
            {.id = id, .serial = serial, .scanFrom = scanFrom, .isBackup = isBackup, .type = isBackup ? 1 : 0});
        if (mountRoot)
            controller->volumes().mountVolume(id, *mountRoot + scanFrom);
    }
    // A file on the archive at `relative` with these bytes, catalogued with its copy.
    QString addArchiveFile(const QString &relative, const QByteArray &bytes, const QString &name = {})
    {
        writeFileAt(archive + QLatin1Char('/') + relative, bytes);
        const QString hash = bytesFingerprint(bytes);
        // The file row must come first, because addCopy looks up its id by hash and inserts
        // nothing when there is none.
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
        // Rows come in insertion order, and a copy without a volume shows "-".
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
    QString token;
    QString archive;

private:
    TimeZoneOverride m_zone;
};

} // namespace corvanta::testing
