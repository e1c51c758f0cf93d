#pragma once

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "kit/fake_idle_source.h"
#include "kit/run_task.h"
#include "shell/notice.h"
#include "shell/shell_fakes.h"
#include "texts/localization_scope.h"

namespace corvanta::testing {

// What the safety part was asked to do, in order, and a backup that can be held.
struct BackupRecord {
    QStringList calls;
    // A run holds the lock until released or stopped, as the engine's does.
    bool holdBackups = false;
    bool releaseBackups = false;
};

// The backup and the pending deletions recorded; the run lock, the running flag and
// the stop behave as the engine has them, so the triggers meet the real lock.
class RecordingBackups final : public SafetyPart {
public:
    RecordingBackups(SafetyHost &host, BackupRecord &record)
        : SafetyPart(host)
        , r(record)
    { }
    QCoro::Task<> backupToVolume(
        qint64 volumeId, QString backupPath, bool noBusyPause, bool fullVerify, bool silentIfNothing) override
    {
        r.calls << QStringLiteral("backup %1 %2 noBusyPause=%3 fullVerify=%4 silent=%5")
                       .arg(volumeId)
                       .arg(backupPath)
                       .arg(int(noBusyPause))
                       .arg(int(fullVerify))
                       .arg(int(silentIfNothing));
        QCoro::Task<std::optional<BackupRunLock::Guard>> acquiring = backupRunLock().acquire(volumeId);
        std::optional<BackupRunLock::Guard> guard = co_await std::move(acquiring);
        if (!guard) {
            r.calls << QStringLiteral("dropped %1").arg(volumeId);
            co_return;
        }
        setBackupRunning(true);
        r.calls << QStringLiteral("started %1").arg(volumeId);
        while (r.holdBackups && !r.releaseBackups && !backupCancelRequested())
            co_await sleepFor(100);
        r.calls << QStringLiteral("ended %1").arg(volumeId);
        setBackupRunning(false);
    }
    QCoro::Task<> applyPendingDeletions(qint64 volumeId) override
    {
        r.calls << QStringLiteral("deletions %1").arg(volumeId);
        co_return;
    }

private:
    BackupRecord &r;
};

// The automatic thumbnail start recorded.
class RecordingMap final : public MapPart {
public:
    RecordingMap(MapHost &host, QStringList &calls)
        : MapPart(host)
        , m_calls(calls)
    { }
    QCoro::Task<> scheduleAutoThumbnails() override
    {
        m_calls << QStringLiteral("thumbnails");
        co_return;
    }

private:
    QStringList &m_calls;
};

// A started controller over fakes and a real catalogue, the clock manual, the idle
// source faked (busy unless a test says otherwise), notices recorded with their action.
class BackupTriggerTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        idle.reading = {platform::IdleReading::Kind::Value, 0};
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice) {
                notices << notice->text;
                if (notice->action)
                    lastAction = notice->action;
            }
        });
        HomeParts parts;
        parts.safety = [this](SafetyHost &h) { return std::make_unique<RecordingBackups>(h, record); };
        parts.map = [this](MapHost &h) { return std::make_unique<RecordingMap>(h, record.calls); };
        HomeController &c = make(std::move(parts));
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        runTask(addOrphanBackupOnlyColumn(*db));
        c.start();
        // The start-up's own steps run out first: the start-up scan, whose thumbnails
        // start would count as a flow's, and the warnings check at 5 s, which a check
        // asked for now follows.
        clock.advance(30'000);
        EXPECT_TRUE(until([this] { return record.calls.contains(QStringLiteral("thumbnails")); }));
        check();
        record.calls.clear();
        notifier.shown.clear();
    }
    void TearDown() override
    {
        setNoticePresenter({});
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        ControllerTest::TearDown();
        if (db)
            runTask(closeCatalogueDatabase(*db));
    }

    HomeController &c() { return *controller; }
    SafetyPart &safety() { return controller->safety(); }

    void exec(const QString &sql, SqlArgs args = {}) { runTask(executeSql(*db, sql, std::move(args))); }
    void setSetting(const QString &key, const QString &value)
    {
        runTask(settingsSet(*db, key, value, QStringLiteral("local")));
    }
    std::optional<QString> setting(const QString &key)
    {
        return runTask(settingsGet(*db, key, QStringLiteral("local")));
    }

    // A volume row; the columns left out stay null.
    struct VolumeRow {
        QString label;
        qint64 type = 0;
        bool isBackup = false;
        bool ignored = false;
        std::optional<qint64> lastSeen;
        std::optional<qint64> lastScanned;
        std::optional<qint64> totalSize;
        std::optional<qint64> freeSize;
        std::optional<QString> backupPath;
        bool orphanOnly = false;
    };
    qint64 addVolume(const VolumeRow &v)
    {
        exec(QStringLiteral("INSERT INTO volumes (label, type, root_path, scan_from, ignored, last_seen, last_scanned, "
                            "total_size, free_size, is_backup, backup_path, orphan_backup_only) "
                            "VALUES (?, ?, '/media/t/disk', '/media/t/disk', ?, ?, ?, ?, ?, ?, ?, ?)"),
            sqlArgs(v.label, v.type, v.ignored, v.lastSeen, v.lastScanned, v.totalSize, v.freeSize, v.isBackup,
                v.backupPath, v.orphanOnly));
        const std::vector<ResultRow> rows
            = runTask(selectRows(customSelect(*db, QStringLiteral("SELECT MAX(id) AS id FROM volumes"))));
        return readColumn<qint64>(rows.front(), u"id");
    }

    // Runs the check to its end (database answers come from the worker).
    void check() { runTask(safety().checkBackupWarnings()); }

    // Lets detached work waiting on the database, or resumed by a zero-delay timer of the
    // manual clock, go on until the condition holds.
    template<typename Pred>
    bool until(Pred pred)
    {
        return spinUntil(
            [&] {
                clock.runDue();
                return pred();
            },
            30'000);
    }
    // The same for a while, for what should not happen.
    void idleFor(int realMs)
    {
        spinUntil(
            [&] {
                clock.runDue();
                return false;
            },
            realMs);
    }
    bool logged(const QString &message) const { return logMessages().contains(message); }
    qsizetype loggedCount(const QString &message) const { return logMessages().count(message); }

    FakeIdleSource idle;
    BackupRecord record;
    std::shared_ptr<CatalogueDatabase> db;
    QStringList notices;
    std::optional<NoticeAction> lastAction;
};

} // namespace corvanta::testing
