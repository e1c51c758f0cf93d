// A thorough backup of a folder volume (10,000 files of 4-64 KB and four of 128 MB) into
// a fresh backup folder on the same file system, against `rsync -a` of the same tree into
// a fresh folder followed by `sync -f`. The backup computes every file's whole digest as
// it copies, flushes the disk and reads each copy back from it before its row. Median of
// three each. Prints both rates in MB/s, their ratio (target: at least 0.5) and the peak
// memory. The catalogue rows of the source are written untimed.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <qcoro/qcorotask.h>
#include <sys/resource.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "safety/backup_host.h"
#include "shell/home_controller.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;

namespace {

// At 200 files to a folder the small files fill 50 folders. With the large ones the backup should
// record 10,004 rows.
constexpr int kSmallFiles = 10000;
constexpr int kPerFolder = 200;
constexpr int kLargeFiles = 4;
constexpr qint64 kLargeSize = 128LL << 20;

// Real time for "now", no waiting: the run's fixed pauses (the notification's 30 s)
// are not what is measured.
class NoWaitClock final : public Clock {
public:
    NoWaitClock() { m_timer.start(); }
    qint64 monotonicMs() const override { return m_timer.elapsed(); }
    qint64 epochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    // The delay is ignored: a one-shot callback runs on the next pass of the event loop. A
    // repeating one is never run, since without its delay it would fire endlessly. Both still get
    // a fresh id.
    quint64 schedule(qint64, bool repeat, std::function<void()> fn) override
    {
        if (!repeat)
            QTimer::singleShot(0, qApp, std::move(fn));
        return ++m_next;
    }
    void cancel(quint64) override { }

private:
    QElapsedTimer m_timer;
    quint64 m_next = 0;
};

// Nobody sits at the benchmark, so the disk access question gets no answer and start-up errors are
// not shown.
class BenchPrompts final : public ShellPrompts {
public:
    QCoro::Task<std::optional<bool>> askFullDiskAccess() override { co_return std::nullopt; }
    void showStartupError(const QString &, std::function<void()>) override { }
};

// The controller around the backup: nothing on screen, no phone, an idle computer.
class BenchHost final : public BackupHost {
public:
    // Only a reference to the database is kept, so the database must outlive this host. The roots
    // are fixed here, which is why each run builds a new host for its own backup folder.
    BenchHost(CatalogueDatabase &database, VolumeRootMap roots)
        : m_database(database)
        , m_roots(std::move(roots))
    { }
    const SqlExecutor &catalogue() const override { return m_database; }
    SettingsStore *settings() const override { return nullptr; }
    bool homeExists() const override { return true; }
    void requestRedraw() override { }
    VolumeRootMap volumeRoots() const override { return m_roots; }
    QCoro::Task<bool> isVolumeDiskMounted(Volume) override { co_return true; }
    bool isPhoneSyncActive() const override { return false; }
    std::optional<qint64> lastPhoneActivityAt() const override { return std::nullopt; }
    // Always idle, with no phone activity above, so neither answer gives the backup a reason to
    // hold off during a timed run.
    QCoro::Task<bool> isSystemIdle(int) override { co_return true; }
    bool startNowRequested() const override { return false; }
    void setStartNowRequested(bool) override { }
    void setPauseText(const QString &) override { }
    void setHideMapWebView(bool) override { }
    QCoro::Task<std::optional<QString>> volumeFreeSpaceText(qint64) override { co_return std::nullopt; }
    QCoro::Task<> refreshPins() override { co_return; }
    void showNotice(const QString &, qint64) override { }
    QCoro::Task<> showMessageDialog(const QString &, const QString &) override { co_return; }
    void notify(const QString &, const QString &) override { }
    QString homeEnvironment() const override { return {}; }

private:
    CatalogueDatabase &m_database;
    VolumeRootMap m_roots;
};

// Writes in chunks of at most 1 MiB, so a 128 MiB file takes 128 rounds without being held in
// memory. The words are drawn anew for each chunk, so the content does not repeat. A file that
// cannot be opened ends the program, as the figures would mean nothing without it.
void writeRandom(const QString &path, qint64 size, QRandomGenerator &random)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    QByteArray chunk(qint64(std::min<qint64>(size, 1 << 20)), Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const qint64 count = std::min<qint64>(left, chunk.size());
        for (qsizetype at = 0; at + 4 <= count; at += 4) {
            const quint32 word = random.generate();
            memcpy(chunk.data() + at, &word, 4);
        }
        file.write(chunk.constData(), count);
        left -= count;
    }
}

// The tree, and its total size in bytes.
qint64 generateTree(const QString &root, QStringList &relativePaths)
{
    // The fixed seed gives the same sizes on every start, so results from different starts compare
    // like with like.
    QRandomGenerator random(20261217);
    qint64 total = 0;
    for (int i = 0; i < kSmallFiles; ++i) {
        // Integer division groups the files: 0 to 199 go to Foto/0, 200 to 399 to Foto/1, and the
        // last, 9999, to Foto/49.
        const QString folder = QStringLiteral("Foto/%1").arg(i / kPerFolder);
        // The folder is made once, with its first file; the other 199 find it there.
        if (i % kPerFolder == 0)
            QDir().mkpath(root + QLatin1Char('/') + folder);
        const QString relative = folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        // The upper bound of bounded is exclusive, hence the + 1: sizes run from 4096 to 65536
        // bytes, both included.
        const qint64 size = 4096 + random.bounded(60 * 1024 + 1);
        writeRandom(root + QLatin1Char('/') + relative, size, random);
        relativePaths << relative;
        total += size;
    }
    QDir().mkpath(root + QStringLiteral("/Video"));
    for (int i = 0; i < kLargeFiles; ++i) {
        const QString relative = QStringLiteral("Video/clip%1.mp4").arg(i);
        writeRandom(root + QLatin1Char('/') + relative, kLargeSize, random);
        relativePaths << relative;
        total += kLargeSize;
    }
    return total;
}

// The rows a scan would have written: the source volume 1, the backup volume 2.
QCoro::Task<> recordTree(CatalogueDatabase &database, QString root, QStringList relativePaths)
{
    co_await addOrphanBackupOnlyColumn(database);
    std::vector<std::pair<QString, qint64>> facts;
    // Fingerprints and sizes are gathered before the transaction starts, so it is not held open
    // while thousands of files are read.
    for (const QString &relative : relativePaths) {
        const QString path = root + QLatin1Char('/') + relative;
        facts.emplace_back(fileFingerprintSync(path), QFileInfo(path).size());
    }
    // The function owns copies of the lists, so it does not rely on this coroutine's variables
    // when the database runs it.
    std::function<void(SqliteConnection &)> write = [root, relativePaths, facts](SqliteConnection &db) {
        db.execute(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Bench', '/', ?)"),
            sqlArgs(root));
        const auto file
            = db.prepare(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, ?, ?)"));
        const auto copy = db.prepare(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, '1', ?, 1, 1)"));
        for (qsizetype i = 0; i < relativePaths.size(); ++i) {
            const QString &relative = relativePaths[i];
            // The name is what follows the last slash: "Foto/3/IMG_00600.jpg" is stored as
            // "IMG_00600.jpg". Videos get media type 1 and pictures 0.
            const ExecResult added
                = file->run(sqlArgs(facts[std::size_t(i)].first, relative.section(QLatin1Char('/'), -1),
                    facts[std::size_t(i)].second, relative.endsWith(QLatin1String(".mp4")) ? 1 : 0));
            // The id of the file row just inserted ties the copy to it, so the two statements must
            // run in this order for each file. The path stays relative to the tree, which the
            // volume row gives in scan_from.
            copy->run(sqlArgs(added.lastInsertId, relative));
        }
    };
    QCoro::Task<> writing = runBulkTransaction<void>(database, std::move(write));
    co_await std::move(writing);
}

// Makes volume 2 anew for each run. The copies of the run before are deleted with it; left in
// place, they would describe files that have been removed and would spoil the row count. On the
// first run the deletes find nothing.
QCoro::Task<> addBackupVolume(CatalogueDatabase &database, QString folder)
{
    co_await executeSql(database, QStringLiteral("DELETE FROM copies WHERE volume_id = 2"));
    co_await executeSql(database, QStringLiteral("DELETE FROM volumes WHERE id = 2"));
    // The same folder fills both placeholders, scan_from and backup_path.
    SqlArgs args = sqlArgs(folder, folder);
    co_await executeSql(database,
        QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, backup_path, is_backup) "
                       "VALUES (2, 'Safe', '/', ?, ?, 1)"),
        std::move(args));
}

QCoro::Task<qint64> countBackupRows(CatalogueDatabase &database)
{
    const ResultRow row = co_await firstRowOf(
        customSelect(database, QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE volume_id = 2")));
    co_return readColumn<qint64>(row, u"n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    const QString homePath = work.path() + QStringLiteral("/home");
    QDir().mkpath(homePath);
    // The environment is changed before the log, the database and the controller are created, so
    // whatever they place under the home folder lands in the temporary one. XDG_DATA_HOME is
    // cleared because it would take precedence over a data folder derived from HOME.
    qputenv("HOME", QFile::encodeName(homePath));
    qunsetenv("XDG_DATA_HOME");
    LogService::initSync();
    NoWaitClock clockNow;
    // The clock must be in place before the controller is built and until the database is closed.
    // It lives on this stack frame, so it is taken out again before main returns.
    setClock(&clockNow);

    const QString root = work.path() + QStringLiteral("/Volume");
    QStringList relativePaths;
    const qint64 bytes = generateTree(root, relativePaths);
    // A megabyte here is 1,048,576 bytes; the four large files alone make 512 of them.
    const double megabytes = double(bytes) / (1024.0 * 1024.0);

    auto database = std::make_shared<CatalogueDatabase>();
    QCoro::waitFor(recordTree(*database, root, relativePaths));

    // Takes its list by value, so sorting leaves the caller's order alone. With three runs it
    // picks index 1, the middle one, and a single slow run does not move the result.
    const auto median = [](std::vector<double> runs) {
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    };
    // Declared after the database, so it is destroyed first, along with the host inside it that
    // refers to the database.
    HomeController controller(HostServices{}, std::make_shared<BenchPrompts>());
    QElapsedTimer timer;
    std::vector<double> backupRuns;
    std::vector<double> rsyncRuns;
    qint64 rows = 0;
    int rsyncCode = 0;
    int syncCode = 0;
    for (int run = 0; run < 3; ++run) {
        // The backup into a fresh folder.
        const QString backupFolder = work.path() + QStringLiteral("/Backup%1").arg(run);
        QCoro::waitFor(addBackupVolume(*database, backupFolder));
        controller.safety().setBackupHost(
            std::make_unique<BenchHost>(*database, VolumeRootMap{{1, root}, {2, backupFolder}}));
        // Started only after the volume row and the host are ready, so neither counts towards the
        // backup's time.
        timer.restart();
        QCoro::waitFor(controller.safety().backupToVolume(2, backupFolder, true, true, false));
        backupRuns.push_back(timer.elapsed() / 1000.0);
        // Overwritten in each run, so the figure printed and tested at the end is that of the last
        // run.
        rows = QCoro::waitFor(countBackupRows(*database));
        // Removed outside the timed span, which also frees the space before the next copy is
        // written.
        QDir(backupFolder).removeRecursively();

        // rsync of the same tree, flushed to the disk like the backup's slices.
        const QString rsyncFolder = work.path() + QStringLiteral("/Rsync%1").arg(run);
        timer.restart();
        // The slash after the source makes rsync copy what is in the folder, not the folder
        // itself, so both targets hold the same tree.
        rsyncCode = QProcess::execute(
            QStringLiteral("rsync"), {QStringLiteral("-a"), root + QLatin1Char('/'), rsyncFolder + QLatin1Char('/')});
        // Runs before the time is taken, so the flush counts. Without it rsync could finish with
        // much of its data still in memory and look faster than the disk.
        syncCode = QProcess::execute(QStringLiteral("sync"), {QStringLiteral("-f"), rsyncFolder});
        rsyncRuns.push_back(timer.elapsed() / 1000.0);
        QDir(rsyncFolder).removeRecursively();
    }
    const double backupSeconds = median(backupRuns);
    const double rsyncSeconds = median(rsyncRuns);

    // Covers this process alone, not rsync, and its whole life, so writing the tree and recording
    // its rows count towards the peak too.
    struct rusage usage { };
    getrusage(RUSAGE_SELF, &usage);
    const double backupRate = megabytes / backupSeconds;
    const double rsyncRate = megabytes / rsyncSeconds;
    std::printf("files: %d (rows recorded: %lld), %.0f MB\n", kSmallFiles + kLargeFiles, static_cast<long long>(rows),
        megabytes);
    std::printf("thorough backup into a fresh folder, whole digests and read-back: %.2f s, %.1f MB/s (median of 3)\n",
        backupSeconds, backupRate);
    // The exit codes are those of the last run. They are printed so that a failed rsync or sync
    // can be told from a fast one.
    std::printf("floor, rsync -a and sync -f: %.2f s, %.1f MB/s (median of 3, exit %d, %d)\n", rsyncSeconds,
        rsyncRate, rsyncCode, syncCode);
    // Both rates share the same megabytes, so this equals rsync's time over the backup's: 6 s
    // against 10 s gives 0.60.
    std::printf("backup / rsync rate: %.2f (target >= 0.50)\n", backupRate / rsyncRate);
    // Linux reports ru_maxrss in KiB, so one division by 1024 gives megabytes.
    std::printf("peak memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
    QCoro::waitFor(closeCatalogueDatabase(*database));
    setClock(nullptr);
    // Success means that all 10,004 files have a backup row. The speed target is only printed and
    // does not affect the exit code.
    return rows == kSmallFiles + kLargeFiles ? 0 : 1;
}
