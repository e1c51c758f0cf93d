// Starts the real program in a temporary home: the normal start, a second copy,
// and a lock left behind by a dead process.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <utime.h>

#include <memory>

#include "kit/run_task.h"
#include "kit/temp_home.h"

using corvanta::testing::spinUntil;
using corvanta::testing::TempHome;

namespace {

constexpr int kStartLimitMs = 60'000;

class ProgramStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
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
        return spinUntil([&] { return logText().count(text) >= count; }, kStartLimitMs);
    }

    // Runs one statement on the catalogue file and answers the first column of each row.
    QStringList query(const QString &sql) const
    {
        QStringList out;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(support(QStringLiteral("corvanta.db"))).constData(), &db,
                            SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return {QStringLiteral("<no catalogue>")};
        }
        sqlite3_stmt *stmt = nullptr;
        sqlite3_busy_timeout(db, 10'000);
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK) {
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
    for (const char *table : {"pending_deletions", "vanished_file_hashes", "trash_log", "backup_orphan_log"})
        EXPECT_TRUE(tables.contains(QString::fromLatin1(table))) << table << " in " << tables.join(',').toStdString();
    EXPECT_EQ(query(QStringLiteral("SELECT name FROM pragma_table_info('volumes') WHERE name = 'orphan_backup_only'")),
              QStringList{QStringLiteral("orphan_backup_only")});
    EXPECT_FALSE(text.contains(QLatin1String("UNCAUGHT")));

    first.kill();
    first.waitForFinished(10'000);
    ASSERT_TRUE(QFileInfo::exists(support(QStringLiteral("corvanta.lock"))));
    query(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES ('local', 'pref_show_map_pc', '1')"));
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
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("già attiva: blocco .*corvanta.lock tenuto dal processo \\d+"))));
    EXPECT_EQ(QFileInfo(support(QStringLiteral("corvanta.db"))).lastModified(), dbModified);
    EXPECT_EQ(running[1]->state(), QProcess::Running); // waits for its dialog's OK
    EXPECT_EQ(running[0]->state(), QProcess::Running);
}
