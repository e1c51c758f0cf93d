#pragma once

#include <QFile>
#include <QFileInfo>

#include <memory>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "kit/catalogue_text.h"
#include "kit/clock_drive.h"
#include "kit/file_contents.h"
#include "kit/fixture_disks.h"
#include "kit/run_task.h"
#include "kit/time_zone.h"
#include "platform/app_channel.h"
#include "safety/delete_dialog.h"
#include "shell/shell_fakes.h"
#include "volumes/content_fingerprint.h"
#include "volumes/scan_fixture.h"

namespace corvanta::testing {

// Every channel call recorded; the answer as the test sets it, or the host's own
// channel's once a test hands one over (the real freedesktop Trash).
class RecordingChannel final : public AppChannel {
public:
    QStringList calls;
    ChannelReply reply = ChannelReply::success(true);
    AppChannel *host = nullptr;
    ChannelReply invoke(const QString &method, const QVariant &argument) override
    {
        calls << method + QLatin1Char(' ') + argument.toString();
        return host ? host->invoke(method, argument) : reply;
    }
};

// The phone link's record of when each paired phone was last sent the pending list.
class SyncTimesPhone final : public PhonePart {
public:
    SyncTimesPhone(PhoneHost &host, QHash<QString, std::optional<qint64>> &times)
        : PhonePart(host)
        , sent(times)
    { }
    QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt() override
    {
        co_return QHash<QString, std::optional<qint64>>(sent);
    }
    QHash<QString, std::optional<qint64>> &sent;
};

// A started controller over a real catalogue, a recording channel, a fixture mount
// base on a real temporary disk with a fake disk source, and a dialog that answers
// as the test says.
class DeletionTest
    : public ControllerTest
    , protected FixtureDisks
    , protected CatalogueText {
protected:
    void SetUp() override
    {
        // Local times in the notice depend on the zone: one without summer time.
        m_zone.set("CET-1");
        ControllerTest::SetUp();
        services.channel = &channel;
        HomeParts parts;
        parts.phone = [this](PhoneHost &h) { return std::make_unique<SyncTimesPhone>(h, phoneSyncTimes); };
        make(std::move(parts)).start();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        runTask(createPendingDeletionsTable(*db));
        runTask(createTrashLogTable(*db));
        widgetPresenter = setDeleteDialogPresenter(
            [this](QObject *, QString title, QString message) -> QCoro::Task<std::optional<DeleteScope>> {
                dialogs << title + QLatin1Char('|') + message;
                mapHiddenDuringDialog = controller->map().hideMapWebView();
                co_return answer;
            });
    }
    void TearDown() override
    {
        setDeleteDialogPresenter(std::move(widgetPresenter));
        if (db)
            runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
        m_zone.restore();
    }

    SafetyPart &safety() { return controller->safety(); }

    // A volume row; mounted volumes get their `_volumeRoots` entry.
    void addVolume(
        qint64 id, const QString &serial, const QString &scanFrom, bool isBackup, std::optional<QString> mountRoot)
    {
        insertVolume(
            {.id = id, .serial = serial, .scanFrom = scanFrom, .isBackup = isBackup, .type = isBackup ? 1 : 0});
        if (mountRoot)
            controller->volumes().mountVolume(id, *mountRoot + scanFrom);
    }
    qint64 addFile(const QString &hash, const QString &name = QStringLiteral("x.jpg"))
    {
        exec(QStringLiteral("INSERT INTO files (hash, name, size) VALUES (?, ?, 1)"), sqlArgs(hash, name));
        return fileId(hash);
    }
    qint64 fileId(const QString &hash)
    {
        return rows(QStringLiteral("SELECT id FROM files WHERE hash = '%1'").arg(hash)).value(0).toLongLong();
    }
    void addCopy(qint64 fileId, const QString &device, const QString &path, std::optional<qint64> volumeId)
    {
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, 1, ?)"),
            sqlArgs(fileId, device, path, volumeId));
    }
    // Runs a task whose waits are on the manual clock, moving it on in small steps.
    void runOnClock(QCoro::Task<> task) { runAdvancing(clock, std::move(task)); }
    static bool onDisk(const QString &path) { return QFileInfo::exists(path); }
    static QByteArray bytesAt(const QString &path) { return fileBytes(path); }

    RecordingChannel channel;
    QHash<QString, std::optional<qint64>> phoneSyncTimes;
    std::optional<DeleteScope> answer;
    QStringList dialogs;
    bool mapHiddenDuringDialog = false;
    // The screens' own dialog, replaced by the recording one while the test runs.
    DeleteDialogPresenter widgetPresenter;

private:
    TimeZoneOverride m_zone;
};

} // namespace corvanta::testing
