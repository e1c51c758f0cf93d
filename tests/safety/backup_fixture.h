#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <unistd.h>
#include <vector>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "safety/backup_host.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "volumes/content_fingerprint.h"

namespace corvanta::testing {

// The controller as the backup sees it, every outward effect recorded.
class FakeBackupHost final : public BackupHost {
public:
    CatalogueDatabase *db = nullptr;
    SettingsStore *store = nullptr;
    VolumeRootMap roots;
    QSet<qint64> otherDiskAtRoot;
    bool home = true;
    std::optional<qint64> phoneAt;
    bool idle = true;
    bool startNow = false;
    QString pause;
    QStringList pauses;
    bool mapHidden = false;
    QStringList notices;
    QStringList dialogs;
    QStringList notifications;
    QString homeEnv;
    int pinRefreshes = 0;

    const SqlExecutor &catalogue() const override { return *db; }
    SettingsStore *settings() const override { return store; }
    bool homeExists() const override { return home; }
    void requestRedraw() override { }
    VolumeRootMap volumeRoots() const override { return roots; }
    QCoro::Task<bool> isVolumeDiskMounted(Volume volume) override
    {
        co_return roots.contains(volume.id) && !otherDiskAtRoot.contains(volume.id);
    }
    bool isPhoneSyncActive() const override { return phoneAt.has_value(); }
    std::optional<qint64> lastPhoneActivityAt() const override { return phoneAt; }
    QCoro::Task<bool> isSystemIdle(int) override { co_return idle; }
    bool startNowRequested() const override { return startNow; }
    void setStartNowRequested(bool requested) override { startNow = requested; }
    void setPauseText(const QString &text) override
    {
        pause = text;
        if (!text.isEmpty())
            pauses << text;
    }
    void setHideMapWebView(bool hidden) override { mapHidden = hidden; }
    QCoro::Task<std::optional<QString>> volumeFreeSpaceText(qint64) override
    {
        ++freeSpaceQueries;
        if (onFreeSpace)
            onFreeSpace(freeSpaceQueries);
        co_return QStringLiteral("1 GB");
    }
    int freeSpaceQueries = 0;
    // Runs at each free-space query with the number of queries so far.
    std::function<void(int)> onFreeSpace;
    QCoro::Task<> refreshPins() override
    {
        ++pinRefreshes;
        co_return;
    }
    void showNotice(const QString &text, qint64 durationMs) override
    {
        notices << QStringLiteral("%1 (%2 ms)").arg(text).arg(durationMs);
    }
    QCoro::Task<> showMessageDialog(const QString &title, const QString &text) override
    {
        dialogs << title + QStringLiteral(" / ") + text + QStringLiteral(" hidden=%1").arg(int(mapHidden));
        co_return;
    }
    void notify(const QString &title, const QString &body) override
    {
        notifications << title + QStringLiteral(" / ") + body;
    }
    QString homeEnvironment() const override { return homeEnv; }
};

// The part's own host: nothing on screen to redraw.
class FakeSafetyHost final : public SafetyHost {
public:
    QObject *context() override { return &m_context; }
    // Where thumbnails lie, when a test has some.
    QString thumbnailFolder;
    bool homeExists() const override { return true; }
    void notifyChanged() override { }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return {}; }
    VolumeRootMap volumeRoots() const override { return {}; }
    QObject *uiContext() const override { return nullptr; }
    AppChannel *channel() const override { return nullptr; }
    QSet<QString> selectedFileIds() const override { return {}; }
    void clearSelection() override { }
    void removePins(const QSet<QString> &) override { }
    void removeFileFromLists(const QString &) override { }
    QCoro::Task<> refreshPins() override { co_return; }
    bool browserOpen() const override { return false; }
    QCoro::Task<> loadLocationBrowser() override { co_return; }
    QCoro::Task<QString> thumbnailPathFor(QString hash) override
    {
        co_return thumbnailFolder.isEmpty() ? QString()
                                            : thumbnailFolder + QLatin1Char('/') + hash + QStringLiteral(".jpg");
    }
    std::shared_ptr<void> markDialogOpen() override { return {}; }
    QCoro::Task<std::shared_ptr<void>> prepareForAction() override { co_return std::shared_ptr<void>(); }
    QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt() override
    {
        co_return QHash<QString, std::optional<qint64>>();
    }

private:
    QObject m_context;
};

// A safety part that backs up into a real catalogue and real folders below
// the test's HOME: volume 1 is HOME itself, volume 2 a folder outside it ("Disk"), volume 7
// the backup volume with its folder "<HOME>/Backup".
class BackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        part = std::make_unique<SafetyPart>(safetyHost);
        db = std::make_unique<CatalogueDatabase>();
        store = std::make_unique<SettingsStore>(*db);
        runTask(addOrphanBackupOnlyColumn(*db));
        auto fake = std::make_unique<FakeBackupHost>();
        host = fake.get();
        host->db = db.get();
        host->store = store.get();
        host->homeEnv = home.path();
        part->setBackupHost(std::move(fake));

        homePath = home.path();
        diskPath = diskDir.path() + QStringLiteral("/Disk");
        QDir().mkpath(diskPath);
        backupPath = homePath + QStringLiteral("/Backup");
        addVolumes();
    }
    void addVolumes()
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Home', '/', ?), (2, "
                            "'Disk', '/', ?)"),
            sqlArgs(homePath, diskPath));
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, backup_path, is_backup) "
                            "VALUES (7, 'Safe', '/', ?, ?, 1)"),
            sqlArgs(backupPath, backupPath));
        host->roots = {{1, homePath}, {2, diskPath}, {7, backupPath}};
    }
    // A fresh start for the next row of a table: catalogue, folders, records, log mark.
    void SetUpCase()
    {
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        exec(QStringLiteral("DELETE FROM volumes"));
        addVolumes();
        QDir(backupPath).removeRecursively();
        QDir(diskPath).removeRecursively();
        QDir().mkpath(diskPath);
        host->otherDiskAtRoot.clear();
        host->notices.clear();
        host->dialogs.clear();
        host->notifications.clear();
        safety().backupWriterForTesting = nullptr;
        logMark = int(logMessages().size());
    }
    void TearDown() override
    {
        // Let every suspended step run out, so no coroutine frame is left behind.
        clock.advance(600'000);
        part.reset();
        runTask(closeCatalogueDatabase(*db));
        LogService::resetForTesting();
    }

    SafetyPart &safety() { return *part; }

    // The log's messages without their time stamps (the header dropped).
    QStringList logMessages() const { return logMessagesIn(home.supportFolder()); }

    void exec(const QString &sql, SqlArgs args = {}) { runTask(executeSql(*db, sql, std::move(args))); }
    std::vector<ResultRow> rows(const QString &sql) { return runTask(selectRows(customSelect(*db, sql))); }

    // A file on a volume: its bytes on disk, its files row and its copy row (path
    // relative to the volume's folder). Answers the file id.
    qint64 addFile(qint64 volume, const QString &relative, const QByteArray &bytes, int mediaType = 0,
        std::optional<QString> name = std::nullopt)
    {
        const QString folder = volume == 1 ? homePath : diskPath;
        const QString path = folder + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        return addRow(volume, relative, bytes, mediaType, name.value_or(QFileInfo(path).fileName()));
    }
    qint64 addRow(qint64 volume, const QString &relative, const QByteArray &bytes, int mediaType, const QString &name)
    {
        const QString hash = bytesFingerprint(bytes);
        exec(QStringLiteral("INSERT OR IGNORE INTO files (hash, name, size, media_type) VALUES (?, ?, ?, ?)"),
            sqlArgs(hash, name, qint64(bytes.size()), mediaType));
        const qint64 id = fileIdOf(hash);
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, 1, ?)"),
            sqlArgs(id, QString::number(volume), relative, volume));
        return id;
    }
    // Files "f<i>.jpg" on the other disk, their rows written in one go (one write per
    // file made a 301-file case slow).
    void addDiskFiles(int count, const std::function<QByteArray(int)> &bytesOf)
    {
        struct Row {
            QString name;
            QString hash;
            qint64 size;
        };
        std::vector<Row> made;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.jpg").arg(i);
            const QByteArray bytes = bytesOf(i);
            QFile file(diskPath + QLatin1Char('/') + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            made.push_back({name, bytesFingerprint(bytes), qint64(bytes.size())});
        }
        runTask(runBulkTransaction<void>(*db, [made](SqliteConnection &c) {
            const auto file = c.prepare(
                QStringLiteral("INSERT OR IGNORE INTO files (hash, name, size, media_type) VALUES (?, ?, ?, 0)"));
            const auto copy
                = c.prepare(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                           "SELECT id, '2', ?, 1, 2 FROM files WHERE hash = ?"));
            for (const Row &r : made) {
                file->run(sqlArgs(r.hash, r.name, r.size));
                copy->run(sqlArgs(r.name, r.hash));
            }
        }));
    }
    qint64 fileIdOf(const QString &hash)
    {
        const auto found = runTask(selectRows(
            customSelect(*db, QStringLiteral("SELECT id FROM files WHERE hash = ?"), {SqlVariable::withString(hash)})));
        return found.empty() ? -1 : readColumn<qint64>(found.front(), u"id");
    }
    // "<file id> <path> <device_id> <status>" of every copy row on the backup volume, sorted.
    QStringList backupRows()
    {
        QStringList out;
        for (const ResultRow &r :
            rows(QStringLiteral("SELECT file_id, path, device_id, status FROM copies WHERE volume_id = 7"))) {
            out << QStringLiteral("%1 %2 %3 %4")
                       .arg(readColumn<qint64>(r, u"file_id"))
                       .arg(readColumn<QString>(r, u"path"), readColumn<QString>(r, u"device_id"))
                       .arg(readColumn<qint64>(r, u"status"));
        }
        out.sort();
        return out;
    }
    // Every file below the backup folder, relative, hidden ones included.
    QStringList backupFiles() const
    {
        QStringList out;
        QDirIterator it(backupPath, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(backupPath.size() + 1);
        out.sort();
        return out;
    }
    QByteArray backupBytes(const QString &relative) const
    {
        QFile file(backupPath + QLatin1Char('/') + relative);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    void putBackup(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = backupPath + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // The backup's log lines since the current case began.
    QStringList backupLog() const
    {
        QStringList out;
        for (const QString &line : logMessages().mid(logMark)) {
            if (line.contains(QLatin1String("ackup")) || line.contains(QLatin1String("BACKUP"))
                || line.contains(QLatin1String("Errore copia")) || line.contains(QLatin1String("[Mirror]")))
                out << line;
        }
        return out;
    }

    // Real time a run may take before it counts as hung: a run of 301 files in the checked
    // build took over 20 s on a loaded machine; three such runs still fit CTest's limit.
    static constexpr qint64 kRunLimitMs = 80'000;

    // Drives a task to its end: the event loop for the copy worker, the manual clock
    // for the run's waits. Answers the task's error, if any.
    std::exception_ptr drive(QCoro::Task<> task)
    {
        bool done = false;
        std::exception_ptr error;
        QCoro::Task<> wrapper = [](QCoro::Task<> t, bool &d, std::exception_ptr &e) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
            d = true;
        }(std::move(task), done, error);
        // Only a guard against a hung run: every slice flushes the disk and reads its copies
        // back from it, which takes long on a machine busy with other builds.
        QElapsedTimer limit;
        limit.start();
        while (!done && limit.elapsed() < kRunLimitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Time moves only for a run that waits on the clock.
            if (!done && clock.pendingTimers() > 0)
                clock.advance(500);
        }
        EXPECT_TRUE(done) << "the run did not end";
        return error;
    }
    // Drives the event loop and the clock, as drive does, until the condition holds.
    bool driveUntil(const std::function<bool()> &reached)
    {
        QElapsedTimer limit;
        limit.start();
        while (!reached() && limit.elapsed() < kRunLimitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!reached() && clock.pendingTimers() > 0)
                clock.advance(500);
        }
        return reached();
    }
    // For writers, which run on the copy worker: runs the step on the UI thread and
    // waits until the task it starts has ended. False when it did not end within 10 s,
    // that is, when the copy held it up.
    bool awaitOnUiThread(std::function<QCoro::Task<>()> step)
    {
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> done = ended->get_future();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, step = std::move(step), ended] { background.push_back(signalEnd(step(), ended)); },
            Qt::QueuedConnection);
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    bool onUiThread(std::function<void()> step)
    {
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> done = ended->get_future();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [step = std::move(step), ended] {
                step();
                ended->set_value();
            },
            Qt::QueuedConnection);
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    static QCoro::Task<> signalEnd(QCoro::Task<> task, std::shared_ptr<std::promise<void>> ended)
    {
        try {
            co_await std::move(task);
        } catch (...) {
        }
        ended->set_value();
    }
    void backup(bool fullVerify = true, bool silent = false)
    {
        const std::exception_ptr error = drive(safety().backupToVolume(7, backupPath, true, fullVerify, silent));
        EXPECT_FALSE(error) << "the run failed";
    }

    TempHome home;
    ManualClock clock;
    FakeSafetyHost safetyHost;
    std::unique_ptr<SafetyPart> part;
    std::unique_ptr<CatalogueDatabase> db;
    std::unique_ptr<SettingsStore> store;
    FakeBackupHost *host = nullptr;
    QTemporaryDir diskDir; // another disk: outside HOME
    QString homePath;
    QString diskPath;
    QString backupPath;
    int logMark = 0;
    // Tasks started for writers on the UI thread, kept until the test ends.
    std::vector<QCoro::Task<>> background;
};

} // namespace corvanta::testing
