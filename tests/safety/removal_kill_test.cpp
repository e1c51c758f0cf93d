// A delete "Everywhere" and a repair killed (SIGKILL, in a child process) at each of
// their steps, then the program's start: no present row names a file that is gone,
// and the pending deletion is never lost.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "host/host_channel.h"
#include "kit/catalogue_fixture.h"
#include "kit/fake_disk_source.h"
#include "kit/file_contents.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "platform/mount_bases.h"
#include "safety/copy_removal.h"
#include "safety/integrity_check.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/system_trash.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QByteArray kPhoto("the only photo of the day");
const QString kScan = QStringLiteral("/Foto");

// The two disks both processes see under the fixture's mount base.
struct KillDisk {
    const char *name;
    const char *serial;
    qint64 volume;
    bool backup;
};
const KillDisk kDisks[] = {{"Pc", "SPC", 1, false}, {"Bk", "SBK", 2, true}};

QString mountBase()
{
    return QString::fromLocal8Bit(qgetenv(platform::kMountBaseVariable));
}

VolumeRootMap killRoots()
{
    VolumeRootMap roots;
    for (const KillDisk &disk : kDisks)
        roots.insert(disk.volume, mountBase() + QString::fromLatin1(disk.name) + kScan);
    return roots;
}

void mountKillDisks(FakeDiskSource &source)
{
    for (const KillDisk &disk : kDisks) {
        platform::BlockFacts facts;
        facts.label = QString::fromLatin1(disk.name);
        facts.fsUuid = QString::fromLatin1(disk.serial);
        facts.bus = QStringLiteral("usb");
        const QString point = mountBase() + QString::fromLatin1(disk.name);
        QDir().mkpath(point);
        source.mount(point, QStringLiteral("/dev/sd") + QString::fromLatin1(disk.name), facts);
    }
}

// The program around the safety part, as far as a delete needs it.
class KillHost final : public SafetyHost {
public:
    KillHost(std::shared_ptr<CatalogueDatabase> db, AppChannel *channel)
        : m_db(std::move(db))
        , m_channel(channel)
    { }
    QObject *context() override { return &m_context; }
    bool homeExists() const override { return false; }
    void notifyChanged() override { }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return m_db; }
    VolumeRootMap volumeRoots() const override { return killRoots(); }
    QObject *uiContext() const override { return nullptr; }
    AppChannel *channel() const override { return m_channel; }
    QSet<QString> selectedFileIds() const override { return {}; }
    void clearSelection() override { }
    void removePins(const QSet<QString> &) override { }
    void removeFileFromLists(const QString &) override { }
    QCoro::Task<> refreshPins() override { co_return; }
    bool browserOpen() const override { return false; }
    QCoro::Task<> loadLocationBrowser() override { co_return; }
    QCoro::Task<QString> thumbnailPathFor(QString) override { co_return QString(); }
    std::shared_ptr<void> markDialogOpen() override { return {}; }
    QCoro::Task<std::shared_ptr<void>> prepareForAction() override { co_return std::shared_ptr<void>(); }
    QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt() override
    {
        co_return QHash<QString, std::optional<qint64>>();
    }

private:
    QObject m_context;
    std::shared_ptr<CatalogueDatabase> m_db;
    AppChannel *m_channel;
};

IntegrityServices repairServices(std::shared_ptr<CatalogueDatabase> db, AppChannel *channel)
{
    IntegrityServices services;
    services.catalogue = std::move(db);
    services.volumeRoots = killRoots();
    services.moveToTrash = [channel](QString path) { return moveToSystemTrash(channel, path); };
    return services;
}

// The catalogue and the disks of one run, made again before each kill.
class RemovalKillTest : public CatalogueTest {
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        LogService::initSync();
        runTask(createPendingDeletionsTable(*db));
        runTask(createTrashLogTable(*db));
    }
    QString diskFile(const KillDisk &disk) const
    {
        return mountBase() + QString::fromLatin1(disk.name) + kScan + QStringLiteral("/2024/a.jpg");
    }
    // One photo on the computer's disk and on the backup disk (there with `backupBytes`),
    // and on the phone.
    void build(const QByteArray &backupBytes)
    {
        for (const char *table : {"copies", "files", "volumes", "pending_deletions", "trash_log"})
            exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
        exec(QStringLiteral("DROP TABLE IF EXISTS copy_removals"));
        QDir(home.path() + QStringLiteral("/.local/share/Trash")).removeRecursively();
        for (const KillDisk &disk : kDisks) {
            QDir(mountBase() + QString::fromLatin1(disk.name)).removeRecursively();
            writeBytes(diskFile(disk), disk.backup ? backupBytes : kPhoto);
            exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, serial_number, scan_from, is_backup, type) "
                                "VALUES (?, ?, '', ?, ?, ?, ?)"),
                sqlArgs(disk.volume, QString::fromLatin1(disk.name), QString::fromLatin1(disk.serial), kScan,
                    disk.backup, disk.backup ? 1 : 0));
        }
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (1, ?, 'a.jpg', ?)"),
            sqlArgs(bytesFingerprint(kPhoto), qint64(kPhoto.size())));
        exec(QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES "
                            "(1, 1, 'SPC', '2024/a.jpg', 1, 1), (2, 1, 'SBK', '2024/a.jpg', 0, 2), "
                            "(3, 1, 'phone-1', 'DCIM/a.jpg', 1, NULL)"));
    }
    static void writeBytes(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Runs the flow in a child process killed at its n-th step; true when it was
    // killed, false when the flow ended first.
    bool runChildKilledAt(const char *flow, int step)
    {
        const QByteArray binary = QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
        const QByteArray filter("--gtest_filter=RemovalKillChild.DISABLED_RunsUntilKilled");
        const QByteArray disabled("--gtest_also_run_disabled_tests");
        qputenv("CORVANTA_KILL_FLOW", flow);
        qputenv("CORVANTA_KILL_STEP", QByteArray::number(step));
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            char *const arguments[] = {const_cast<char *>(binary.constData()), const_cast<char *>(filter.constData()),
                const_cast<char *>(disabled.constData()), nullptr};
            ::execv(binary.constData(), arguments);
            ::_exit(126);
        }
        qunsetenv("CORVANTA_KILL_FLOW");
        qunsetenv("CORVANTA_KILL_STEP");
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            return true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed at step " << step;
        return false;
    }
    // Every row of a copy on a disk that reads as present names a file that is there.
    QStringList presentRowsWithoutFile()
    {
        QStringList wrong;
        const VolumeRootMap roots = killRoots();
        for (const ResultRow &row : rows(QStringLiteral(
                 "SELECT id, path, volume_id FROM copies WHERE status IN (0, 1) AND volume_id IS NOT NULL"))) {
            const QString path = roots.value(readColumn<qint64>(row, u"volume_id")) + QLatin1Char('/')
                + readColumn<QString>(row, u"path");
            if (!QFileInfo(path).isFile())
                wrong << path;
        }
        return wrong;
    }

    QTemporaryDir mounts;
    FixtureMountBase base{mounts.path() + QStringLiteral("/media/")};
};

} // namespace

// "Everywhere" cut short after the request, after each copy's intent, bytes and rows,
// and before the file's rows: after the next start no present row names a missing
// file, and the pending deletion exists.
TEST_F(RemovalKillTest, EverywhereCutShortAtEachStep)
{
    const QString hash = bytesFingerprint(kPhoto);
    int kills = 0;
    for (int step = 1; step < 20; ++step) {
        SCOPED_TRACE(step);
        build(kPhoto);
        const bool killed = runChildKilledAt("everywhere", step);
        runTask(recoverUnfinishedRemovals(std::shared_ptr<const SqlExecutor>(db.get(), [](const SqlExecutor *) {})));
        EXPECT_EQ(presentRowsWithoutFile(), QStringList());
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM pending_deletions WHERE hash = '%1'").arg(hash)), 1);
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM copy_removals WHERE state = 'intent'")), 0);
        if (!killed) {
            // The whole flow: both disk copies gone for good, every row gone.
            for (const KillDisk &disk : kDisks)
                EXPECT_FALSE(QFileInfo::exists(diskFile(disk)));
            EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM copies")), 0);
            break;
        }
        ++kills;
    }
    // Request, two copies of three steps each, the file's rows.
    EXPECT_EQ(kills, 8);
}

// A repair cut short after its intent, after the damaged copy went to the Trash and
// after the good bytes were written: after the next start no present row names a
// missing file, and a copy whose good bytes are back is present again.
TEST_F(RemovalKillTest, RepairCutShortAtEachStep)
{
    int kills = 0;
    for (int step = 1; step < 20; ++step) {
        SCOPED_TRACE(step);
        build(QByteArrayLiteral("damaged on the backup disk"));
        const bool killed = runChildKilledAt("repair", step);
        runTask(recoverUnfinishedRemovals(std::shared_ptr<const SqlExecutor>(db.get(), [](const SqlExecutor *) {})));
        EXPECT_EQ(presentRowsWithoutFile(), QStringList());
        const bool repaired = fileBytes(diskFile(kDisks[1])) == kPhoto;
        EXPECT_EQ(scalar(QStringLiteral("SELECT status AS v FROM copies WHERE id = 2")), repaired ? 0 : 2);
        if (!killed) {
            EXPECT_TRUE(repaired);
            break;
        }
        ++kills;
    }
    // Intent, the damaged copy to the Trash, the good bytes written, the row settled.
    EXPECT_EQ(kills, 4);
}

// The child's side: the flow named by the parent, killed by the step hook.
TEST(RemovalKillChild, DISABLED_RunsUntilKilled)
{
    const QByteArray flow = qgetenv("CORVANTA_KILL_FLOW");
    const int step = qEnvironmentVariableIntValue("CORVANTA_KILL_STEP");
    ASSERT_FALSE(flow.isEmpty());
    LogService::initSync();
    FakeDiskSource source;
    mountKillDisks(source);
    auto db = std::make_shared<CatalogueDatabase>();
    host::HostChannel channel(false, QStringLiteral("/usr/bin/corvanta"));
    int reached = 0;
    setRemovalStepHook([&reached, step](RemovalStep) {
        if (++reached == step)
            ::kill(::getpid(), SIGKILL);
    });
    if (flow == "everywhere") {
        KillHost host(db, &channel);
        SafetyPart part(host);
        runTask(part.deleteOneFile(bytesFingerprint(kPhoto), DeleteScope::all));
    } else {
        const IntegrityServices services = repairServices(db, &channel);
        const QList<CopyIssue> issues = runTask(retroVerify(services, {}, {}));
        ASSERT_EQ(issues.size(), 1);
        ASSERT_EQ(issues.first().action(), RepairAction::repair);
        EXPECT_EQ(runTask(retroApply(services, issues, {})), 1);
    }
    setRemovalStepHook({});
    runTask(closeCatalogueDatabase(*db));
}
