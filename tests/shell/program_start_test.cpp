// Starts the real program in a temporary home: the normal start, a second copy, a
// lock left behind by a dead process, and the start-up scan after a restart.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QVariant>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <utime.h>

#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "platform/disk_info_source.h"
#include "volumes/content_fingerprint.h"
#include "volumes/disk_info.h"

using corvanta::testing::runTask;
using corvanta::testing::spinUntil;
using corvanta::testing::TempHome;

namespace {

// What every wait of one test may take together: a checked build starts slowly, the more
// so on a loaded machine, and CTest ends a test after 300 s.
constexpr qint64 kTestBudgetMs = 240'000;

class ProgramStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_budget.start();
        QDir().mkpath(home.path() + QStringLiteral("/mnt"));
        home.writeFile(QStringLiteral(".local/share/Corvanta/eula_accepted.flag"), "2025-01-01T10:00:00.000");
    }

    void TearDown() override
    {
        for (auto &p : running) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10'000);
            }
        }
    }

    QProcess &start()
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.configHome());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("CORVANTA_MOUNT_BASE"), home.path() + QStringLiteral("/mnt"));
        // The map's web engine: tiles from a closed loopback port, no sandbox or GPU
        // offscreen; Qt 6.4's engine trips the type-mismatch check by itself.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:new_delete_type_mismatch=0"));
        env.insert(QStringLiteral("CORVANTA_MAP_TILE_URL"), QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png"));
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--no-sandbox --disable-gpu"));
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(QStringLiteral(CORVANTA_BINARY_DIR "/host/corvanta"), {});
        EXPECT_TRUE(process->waitForStarted(10'000));
        running.push_back(std::move(process));
        return *running.back();
    }

    QString support(const QString &name) const { return home.supportFolder() + QLatin1Char('/') + name; }

    QString logText() const
    {
        QFile file(support(QStringLiteral("corvanta.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool waitForLog(const QString &text, int count = 1) const
    {
        return spinUntil([&] { return logText().count(text) >= count; }, budgetLeftMs());
    }

    // Real time the test's waits may still take.
    int budgetLeftMs() const { return int(std::max<qint64>(0, kTestBudgetMs - m_budget.elapsed())); }

    // Runs one statement on the catalogue file, with its arguments bound in order, and
    // answers the first column of each row.
    QStringList query(const QString &sql, const QVariantList &args = {}) const
    {
        QStringList out;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(support(QStringLiteral("corvanta.db"))).constData(), &db,
                SQLITE_OPEN_READWRITE, nullptr)
            != SQLITE_OK) {
            sqlite3_close(db);
            return {QStringLiteral("<no catalogue>")};
        }
        sqlite3_stmt *stmt = nullptr;
        sqlite3_busy_timeout(db, 10'000);
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK) {
            for (int i = 0; i < int(args.size()); ++i) {
                const QVariant &arg = args.at(i);
                if (arg.isNull())
                    sqlite3_bind_null(stmt, i + 1);
                else if (arg.typeId() == QMetaType::LongLong || arg.typeId() == QMetaType::Int)
                    sqlite3_bind_int64(stmt, i + 1, arg.toLongLong());
                else
                    sqlite3_bind_text(stmt, i + 1, arg.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
            }
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
                out << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
            if (rc != SQLITE_DONE)
                out << QStringLiteral("<error %1>").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        } else {
            out << QStringLiteral("<error %1>").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    TempHome home;
    std::vector<std::unique_ptr<QProcess>> running;

private:
    QElapsedTimer m_budget;
};

const QString kReady = QStringLiteral("\u2014 PRONTO");
const QString kSecondCopy = QStringLiteral("[STARTUP] porta server già in uso, un'altra copia è già attiva: ");

} // namespace

// A fresh start logs the version, then step lines with non-decreasing times up to
// "PRONTO"; the catalogue gets the late tables and the orphan column; a saved
// map-panel choice is dropped at the next start, which also takes over the lock
// of the killed first run.
TEST_F(ProgramStartTest, FreshStartReachesReadyAndPreparesTheCatalogue)
{
    QProcess &first = start();
    ASSERT_TRUE(waitForLog(kReady)) << logText().toStdString();

    const QRegularExpression stepLine(QStringLiteral("  \\[STARTUP\\] (\\d+)ms \u2014 "));
    const QString text = logText();
    const qsizetype version = text.indexOf(QStringLiteral("  [VERSIONE] Corvanta PC b245\n"));
    ASSERT_GE(version, 0);
    qint64 last = -1;
    int steps = 0;
    for (auto it = stepLine.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        EXPECT_GT(m.capturedStart(), version);
        EXPECT_GE(m.captured(1).toLongLong(), last);
        last = m.captured(1).toLongLong();
        ++steps;
    }
    EXPECT_EQ(steps, 5);
    const QStringList tables = query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
    for (const char *table : {"pending_deletions", "vanished_file_hashes", "trash_log", "backup_orphan_log"}) {
        SCOPED_TRACE(std::string(table) + " in " + tables.join(',').toStdString());
        EXPECT_TRUE(tables.contains(QString::fromLatin1(table)));
    }
    EXPECT_EQ(query(QStringLiteral("SELECT name FROM pragma_table_info('volumes') WHERE name = 'orphan_backup_only'")),
        QStringList{QStringLiteral("orphan_backup_only")});
    EXPECT_FALSE(text.contains(QLatin1String("UNCAUGHT")));

    first.kill();
    first.waitForFinished(10'000);
    ASSERT_TRUE(QFileInfo::exists(support(QStringLiteral("corvanta.lock"))));
    query(QStringLiteral(
        "INSERT OR REPLACE INTO settings (device_id, key, value) VALUES ('local', 'pref_show_map_pc', '1')"));
    ASSERT_EQ(query(QStringLiteral("SELECT value FROM settings WHERE key = 'pref_show_map_pc'")), QStringList{"1"});

    start();
    ASSERT_TRUE(waitForLog(kReady, 2)) << logText().toStdString();
    EXPECT_TRUE(query(QStringLiteral("SELECT value FROM settings WHERE key = 'pref_show_map_pc'")).isEmpty());
    EXPECT_FALSE(logText().contains(kSecondCopy));
}

// A second copy, also with the lock file's time set back, logs why it ends and
// touches neither the catalogue nor the running copy's log.
TEST_F(ProgramStartTest, SecondCopyEndsWithoutTouchingTheFirst)
{
    start();
    ASSERT_TRUE(waitForLog(kReady)) << logText().toStdString();

    // A log past the rotation size: a start that ran the log service would rotate it.
    {
        QFile log(support(QStringLiteral("corvanta.log")));
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write(QByteArray(5'300'000, 'x') + '\n');
    }
    // The first copy goes on writing its catalogue after "PRONTO" (chained migrations,
    // counts); frozen, it cannot, so any change of the file is the second copy's.
    ASSERT_EQ(::kill(pid_t(running[0]->processId()), SIGSTOP), 0);
    const QFileInfo dbBefore(support(QStringLiteral("corvanta.db")));
    const QDateTime dbModified = dbBefore.lastModified();

    start();
    ASSERT_TRUE(waitForLog(kSecondCopy)) << logText().right(2000).toStdString();

    const QString lockPath = support(QStringLiteral("corvanta.lock"));
    const QByteArray lockName = QFile::encodeName(lockPath);
    struct utimbuf past = {::time(nullptr) - 3600, ::time(nullptr) - 3600};
    ASSERT_EQ(::utime(lockName.constData(), &past), 0);
    start();
    ASSERT_TRUE(waitForLog(kSecondCopy, 2));

    const QString text = logText();
    EXPECT_FALSE(QFileInfo::exists(support(QStringLiteral("corvanta.old.log"))));
    EXPECT_EQ(text.count(QLatin1String("=== Corvanta avviato")), 1);
    EXPECT_EQ(text.count(kReady), 1);
    EXPECT_EQ(text.count(QLatin1String("[VERSIONE]")), 1);
    EXPECT_TRUE(text.contains(
        QRegularExpression(QStringLiteral("già attiva: blocco .*corvanta.lock tenuto dal processo \\d+"))));
    EXPECT_EQ(QFileInfo(support(QStringLiteral("corvanta.db"))).lastModified(), dbModified);
    EXPECT_EQ(running[1]->state(), QProcess::Running); // waits for its dialog's OK
    EXPECT_EQ(running[0]->state(), QProcess::Running);
    ::kill(pid_t(running[0]->processId()), SIGCONT);
}

namespace {

// A folder volume of the system disk registered while the program is stopped, then
// the start-up scan of the next start.
class RestartScanTest : public ProgramStartTest {
protected:
    // Starts and ends the program once (so its catalogue exists), registers the folder
    // "Archivio" of the home folder as a volume of the system disk with the given
    // label and serial, starts the program again and checks that the drive set-up found
    // it (its log line `mountLine`) and what the start-up scan indexed.
    void checkStartupScanOfFolderVolume(
        const QString &label, const QString &serial, const corvanta::VolumeInfo &disk, const QString &mountLine)
    {
        QProcess &first = start();
        ASSERT_TRUE(waitForLog(kReady)) << logText().toStdString();
        // The program takes no stop request from outside but its menu: end it as a crash would.
        first.kill();
        first.waitForFinished(10'000);

        const QString archive = home.makeDir(QStringLiteral("Archivio"));
        home.writeFile(QStringLiteral("Archivio/a.jpg"), "archivio a");
        home.writeFile(QStringLiteral("Archivio/Viaggi/b.png"), "archivio viaggi b");
        home.writeFile(QStringLiteral("Archivio/note.txt"), "nessun media");
        home.writeFile(QStringLiteral("Archivio/.nascosta/c.jpg"), "cartella nascosta c");
        home.writeFile(QStringLiteral("Archivio/.d.jpg"), "file nascosto d");

        // The row as registration stores a folder of the system disk: root "/", the
        // folder as scan folder, an archive volume, neither ignored nor a backup.
        const QStringList ids
            = query(QStringLiteral(
                        "INSERT INTO volumes (label, type, root_path, serial_number, scan_from, backup_path, ignored, "
                        "last_seen, total_size, free_size, is_backup, is_read_only) "
                        "VALUES (?, 0, '/', ?, ?, NULL, 0, ?, ?, ?, 0, 0) RETURNING id"),
                {label, serial, archive, QDateTime::currentMSecsSinceEpoch(), disk.totalBytes, disk.freeBytes});
        ASSERT_EQ(ids.size(), 1) << ids.join(',').toStdString();
        const QString id = ids.front();

        start();
        const QString scanEnd = QStringLiteral("Scansione volume completata");
        // The start-up scan's own line (the quick refresh at start runs before the drive
        // set-up and may skip the volume on its own).
        const QString notMounted = QStringLiteral("[Scan] \"%1\" non collegato").arg(label);
        ASSERT_TRUE(spinUntil(
            [&] {
                const QString t = logText();
                return t.contains(scanEnd) || t.contains(notMounted);
            },
            budgetLeftMs()))
            << logText().toStdString();

        const QString text = logText();
        EXPECT_FALSE(text.contains(notMounted)) << text.toStdString();
        EXPECT_TRUE(text.contains(mountLine)) << mountLine.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("[Scan] Avvio %1 da %2").arg(id, archive))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Scansione volume completata: 2 file, errori: 0")))
            << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("UNCAUGHT")));

        // Copies: volume, owner, status, path below the scan folder, content fingerprint.
        const auto copyRow = [&](const QString &path) {
            return QStringList{
                id, id, QStringLiteral("1"), path, corvanta::fileFingerprintSync(archive + QLatin1Char('/') + path)}
                .join(QLatin1Char('|'));
        };
        EXPECT_EQ(lines(query(QStringLiteral(
                      "SELECT c.volume_id || '|' || c.device_id || '|' || c.status || '|' || c.path "
                      "|| '|' || f.hash FROM copies c JOIN files f ON f.id = c.file_id ORDER BY c.path"))),
            lines({copyRow(QStringLiteral("Viaggi/b.png")), copyRow(QStringLiteral("a.jpg"))}));
        EXPECT_EQ(lines(query(QStringLiteral("SELECT name FROM files ORDER BY name"))), "a.jpg\nb.png");
        EXPECT_EQ(
            lines(query(QStringLiteral("SELECT id FROM volumes WHERE last_scanned IS NOT NULL"))), id.toStdString());
    }

    static std::string lines(const QStringList &rows) { return rows.join(QLatin1Char('\n')).toStdString(); }

    static std::optional<corvanta::VolumeInfo> systemDisk() { return runTask(corvanta::readVolumeInfo(QString())); }
};

} // namespace

// A folder of the system disk registered from the tools menu or a start-up folder
// offer (no serial) is found at the next start and indexed by its start-up scan:
// media files only, owned by the volume, paths relative to the scan folder,
// last_scanned set.
TEST_F(RestartScanTest, FolderVolumeWithoutSerialIsScannedAfterRestart)
{
    const std::optional<corvanta::VolumeInfo> disk = systemDisk();
    checkStartupScanOfFolderVolume(QStringLiteral("Archivio"), QString(), disk.value_or(corvanta::VolumeInfo{}),
        QStringLiteral("[Volume] Orfano riagganciato: Archivio \u2192 "));
}

// A folder of the system disk registered by the system-disk offer (the disk's serial,
// "-" and the folder's name) is found through the disk's serial at the next start and
// indexed by its start-up scan, as above.
TEST_F(RestartScanTest, FolderVolumeWithTheDiskSerialIsScannedAfterRestart)
{
    // Without udev data the block tool names no UUID and the system disk has no serial;
    // a stand-in tool first on PATH (for this test and the program it starts) names one.
    std::optional<corvanta::platform::MountEntry> rootMount;
    for (const auto &entry : corvanta::platform::diskInfoSource().mounts()) {
        if (entry.mountPoint == QLatin1String("/"))
            rootMount = entry;
    }
    ASSERT_TRUE(rootMount);
    const QString device = QFileInfo(rootMount->source).canonicalFilePath();
    const QString devices = home.writeFile(QStringLiteral("bin/lsblk.json"),
        QStringLiteral(
            R"({"blockdevices":[{"name":"%1","path":"%2","uuid":"c0ffee00-5eed-4a11-b00c-0123456789ab","type":"disk"}]})")
            .arg(QFileInfo(device).fileName(), device)
            .toUtf8());
    const QString tool
        = home.writeFile(QStringLiteral("bin/lsblk"), "#!/bin/sh\nexec cat '" + QFile::encodeName(devices) + "'\n");
    ASSERT_TRUE(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(QFileInfo(tool).absolutePath()) + ':' + path);
    const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });

    const std::optional<corvanta::VolumeInfo> disk = systemDisk();
    if (!disk || disk->serial.isEmpty() || disk->totalBytes == 0)
        GTEST_SKIP() << "the system disk cannot be identified here";
    // The system disk's root is the empty text, hence nothing after "su ".
    checkStartupScanOfFolderVolume(QStringLiteral("Mac: Archivio"), disk->serial + QStringLiteral("-Archivio"), *disk,
        QStringLiteral("Volume già noto: Mac: Archivio su \n"));
}
