#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <ctime>
#include <memory>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "kit/fake_disk_source.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "platform/app_channel.h"
#include "safety/delete_dialog.h"
#include "shell/shell_fakes.h"
#include "volumes/content_fingerprint.h"
#include "volumes/scan_fixture.h"

namespace corvanta::testing {

// Every channel call recorded; the answer as the test sets it.
class RecordingChannel final : public AppChannel {
public:
    QStringList calls;
    ChannelReply reply = ChannelReply::success(true);
    ChannelReply invoke(const QString &method, const QVariant &argument) override
    {
        calls << method + QLatin1Char(' ') + argument.toString();
        return reply;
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
class DeletionTest : public ControllerTest {
protected:
    void SetUp() override
    {
        // Local times in the notice depend on the zone: one without summer time.
        m_savedTz = qgetenv("TZ");
        qputenv("TZ", "CET-1");
        ::tzset();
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
        if (m_savedTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_savedTz);
        ::tzset();
    }

    SafetyPart &safety() { return controller->safety(); }

    void exec(const QString &sql, SqlArgs args = {}) { runTask(executeSql(*db, sql, std::move(args))); }
    // Each row's values joined with "|", in the statement's order.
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

    // A disk mounted at the fixture base under `name`, whose file-system UUID is its serial.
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
    // A volume row; mounted volumes get their `_volumeRoots` entry.
    void addVolume(
        qint64 id, const QString &serial, const QString &scanFrom, bool isBackup, std::optional<QString> mountRoot)
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, serial_number, scan_from, is_backup, type) "
                            "VALUES (?, ?, '', ?, ?, ?, ?)"),
            sqlArgs(id, QStringLiteral("V%1").arg(id), serial, scanFrom, isBackup, isBackup ? 1 : 0));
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
    void runOnClock(QCoro::Task<> task)
    {
        bool done = false;
        std::exception_ptr failure;
        const auto watch = [](QCoro::Task<> t, bool *finished, std::exception_ptr *error) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                *error = std::current_exception();
            }
            *finished = true;
        };
        QCoro::Task<> running = watch(std::move(task), &done, &failure);
        ASSERT_TRUE(spinUntil([&] {
            clock.advance(10);
            return done;
        }));
        if (failure)
            std::rethrow_exception(failure);
    }
    static bool onDisk(const QString &path) { return QFileInfo::exists(path); }
    static QByteArray bytesAt(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    RecordingChannel channel;
    QHash<QString, std::optional<qint64>> phoneSyncTimes;
    std::shared_ptr<CatalogueDatabase> db;
    QTemporaryDir mounts;
    FixtureMountBase base{mounts.path() + QStringLiteral("/media/")};
    FakeDiskSource disks;
    std::optional<DeleteScope> answer;
    QStringList dialogs;
    bool mapHiddenDuringDialog = false;
    // The screens' own dialog, replaced by the recording one while the test runs.
    DeleteDialogPresenter widgetPresenter;

private:
    QByteArray m_savedTz;
};

} // namespace corvanta::testing
