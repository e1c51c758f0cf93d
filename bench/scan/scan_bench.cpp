// A volume scan of a generated tree of 20,000 small media files into a fresh catalogue,
// against the plain fingerprint rate of the same files, in one run. Prints both rates
// (each the best of three runs, so one noisy run does not decide the ratio), their ratio
// and the peak memory (targets: at least half the fingerprint rate, under 200 MB).
//
// Then the program's own path: a started HomeController with its parts scans a volume
// of 20,000 files and one of 200,000 (CORVANTA_BENCH_LARGE changes the second), with
// the file count, the pins and the totals refreshed as during a first scan, once the
// start-up's delayed tasks are over. Prints both rates, their ratio (target >= 0.7)
// and the peak memory (target < 250 MB).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <qcoro/qcorotask.h>
#include <sys/resource.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "platform/platform_paths.h"
#include "search/search_index.h"
#include "shell/home_controller.h"
#include "volumes/content_fingerprint.h"
#include "volumes/volume_scan.h"

using namespace corvanta;

namespace {

constexpr int kFiles = 20000;
constexpr int kPerFolder = 100;
constexpr int kRuns = 3;

// The controller around the scan: nothing on screen, an idle computer.
class BenchHost final : public ScanHost {
public:
    explicit BenchHost(CatalogueDatabase &database)
        : m_database(database)
    { }
    const SqlExecutor &catalogue() const override { return m_database; }
    bool homeExists() const override { return true; }
    void requestRedraw() override { }
    ScanProgress &progress() override { return scanProgress; }
    bool skipWhatsApp() const override { return true; }
    void showFileCount(qint64) override { }
    VolumeRootMap volumeRoots() const override { return {}; }
    QStringList mirrorRawFolders() const override { return {}; }
    bool phoneActive() const override { return false; }
    QCoro::Task<bool> isSystemIdle(int) override { co_return true; }
    void postponeScan(qint64, const QString &) override { }
    void refreshPinsInBackground() override { }
    QCoro::Task<bool> recordBackupOrphan(qint64) override { co_return false; }
    QCoro::Task<> refreshOrphanNotice() override { co_return; }
    void showScanEndDialog(ScanEndDialog) override { }
    bool backupRunning() const override { return false; }
    bool mirrorRunning() const override { return false; }
    std::optional<QString> mountedPath(qint64, const QString &) const override { return std::nullopt; }
    QCoro::Task<> runScan(qint64 id, QString root, ScanFlags request) override
    {
        return scanVolume(*this, id, root, request);
    }
    QCoro::Task<> refreshPins() override { co_return; }
    void checkBackupWarningsInBackground() override { }

    ScanProgress scanProgress{nullptr};

private:
    CatalogueDatabase &m_database;
};

QStringList generateTree(const QString &root, int files = kFiles)
{
    QRandomGenerator random(20240611);
    static const char *const kinds[] = {"jpg", "png", "heic", "mp4", "mp3", "pdf"};
    QStringList paths;
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/Foto/%1/%2").arg(i / 2000).arg(i / kPerFolder);
        if (i % kPerFolder == 0)
            QDir().mkpath(folder);
        const QString path
            = folder + QStringLiteral("/IMG_%1.%2").arg(i, 5, 10, QLatin1Char('0')).arg(QLatin1String(kinds[i % 6]));
        QByteArray bytes(int(2048 + random.bounded(6144)), '\0');
        for (qsizetype at = 0; at + 4 <= bytes.size(); at += 4) {
            const quint32 word = random.generate();
            memcpy(bytes.data() + at, &word, 4);
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        file.write(bytes);
        paths << path;
    }
    return paths;
}

QCoro::Task<qint64> scanOnce(const QString &root)
{
    CatalogueDatabase database;
    // As at every start: the search's change triggers are on while the scan writes.
    QCoro::Task<> searchIndex = database.runOnWorker<void>([](SqliteConnection &c) { setUpSearchIndex(c); });
    co_await std::move(searchIndex);
    const SqlArgs args{QStringLiteral("Bench"), root, root};
    co_await executeSql(database,
        QStringLiteral("INSERT INTO volumes (label, type, root_path, scan_from, ignored, is_backup) "
                       "VALUES (?, 0, ?, ?, 0, 0)"),
        args);
    BenchHost host(database);
    co_await scanVolume(host, 1, root, ScanFlags{false, true, true});
    const ResultRow count
        = co_await firstRowOf(customSelect(database, QStringLiteral("SELECT COUNT(*) AS n FROM copies")));
    co_await closeCatalogueDatabase(database);
    co_return readColumn<qint64>(count, QStringLiteral("n"));
}

// The start-up without its repairs and without a start-up scan: the bench scans itself.
class BenchCatalogue final : public StartupCatalogue {
public:
    using StartupCatalogue::StartupCatalogue;
    QCoro::Task<QList<StartupVolume>> allVolumes() override { co_return QList<StartupVolume>{}; }
    QList<MigrationStep> firstMigrationGroup() override { return {}; }
    MigrationStep stripDriveLetters() override
    {
        return {QStringLiteral("none"), [] { return noStep(); }};
    }
    QList<MigrationStep> migrationChain() override { return {}; }

private:
    static QCoro::Task<> noStep() { co_return; }
};

class BenchPrompts final : public ShellPrompts {
public:
    QCoro::Task<std::optional<bool>> askFullDiskAccess() override { co_return std::nullopt; }
    void showStartupError(const QString &reason, std::function<void()>) override
    {
        qFatal("catalogue: %s", qPrintable(reason));
    }
};

QCoro::Task<> scanThroughController(HomeController &home, qint64 volumeId, QString root)
{
    const SqlArgs args{QStringLiteral("Bench %1").arg(volumeId), volumeId, root, root};
    co_await executeSql(*home.catalogueDatabase(),
        QStringLiteral("INSERT INTO volumes (label, id, type, root_path, scan_from, ignored, is_backup) "
                       "VALUES (?, ?, 0, ?, ?, 0, 0)"),
        args);
    co_await home.volumes().scanVolume(volumeId, root, ScanFlags{false, true, true});
}

// Seconds for one scan of `files` generated files through the started controller.
double controllerScanSeconds(HomeController &home, qint64 volumeId, const QString &root, int files)
{
    generateTree(root, files);
    QElapsedTimer timer;
    timer.start();
    QCoro::waitFor(scanThroughController(home, volumeId, root));
    return timer.elapsed() / 1000.0;
}

void runControllerPath(const QString &base)
{
    const int large = qEnvironmentVariableIntValue("CORVANTA_BENCH_LARGE") > 0
        ? qEnvironmentVariableIntValue("CORVANTA_BENCH_LARGE")
        : 200'000;
    QDir().mkpath(appSupportDirSync());
    QFile flag(appSupportDirSync() + QStringLiteral("/eula_accepted.flag"));
    if (flag.open(QIODevice::WriteOnly))
        flag.write("2025-01-01T10:00:00.000");
    flag.close();
    HomeParts parts;
    parts.catalogue = [](HomeController &h) { return std::make_unique<BenchCatalogue>(h); };
    HomeController home(HostServices{}, std::make_shared<BenchPrompts>(), std::move(parts));
    home.start();
    QElapsedTimer ready;
    ready.start();
    while (!home.startupComplete() && ready.elapsed() < 120'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!home.startupComplete())
        qFatal("the start-up did not finish");
    // The start-up's delayed tasks (the last 20 s after it) are not the scan's cost: they
    // would land in one of the two scans only, and their work grows with what is there.
    QElapsedTimer settled;
    settled.start();
    while (settled.elapsed() < 21'000 || home.startedWorkRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    const double smallSeconds = controllerScanSeconds(home, 101, base + QStringLiteral("/Small"), kFiles);
    const double largeSeconds = controllerScanSeconds(home, 102, base + QStringLiteral("/Large"), large);
    struct rusage usage { };
    getrusage(RUSAGE_SELF, &usage);
    const double smallRate = kFiles / smallSeconds;
    const double largeRate = large / largeSeconds;
    std::printf("controller path, %d files: %.2f s, %.0f files/s\n", kFiles, smallSeconds, smallRate);
    std::printf("controller path, %d files: %.2f s, %.0f files/s\n", large, largeSeconds, largeRate);
    std::printf("rate %d / rate %d: %.2f (target >= 0.7)\n", large, kFiles, largeRate / smallRate);
    std::printf("peak memory at %d files: %.1f MB (target < 250 MB)\n", large, usage.ru_maxrss / 1024.0);
    // The totals the last refresh started arrive after it.
    QElapsedTimer counted;
    counted.start();
    while (home.totalFiles() < kFiles + large && counted.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("pins shown after the scans: %lld, recent files: %lld, files counted: %lld\n",
        static_cast<long long>(home.map().gpsPins().size()), static_cast<long long>(home.map()._recentFiles().size()),
        static_cast<long long>(home.totalFiles()));
    home.dispose();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_DATA_HOME");
    LogService::initSync();
    const QString root = home.path() + QStringLiteral("/Volume");

    const QStringList paths = generateTree(root);

    QElapsedTimer timer;
    double fingerprintSeconds = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        timer.restart();
        for (const QString &path : paths)
            fileFingerprintSync(path);
        fingerprintSeconds = std::min(fingerprintSeconds, timer.elapsed() / 1000.0);
    }

    double scanSeconds = 1e9;
    qint64 copies = 0;
    for (int run = 0; run < kRuns; ++run) {
        // A fresh catalogue each time.
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            QFile::remove(appSupportDirSync() + QStringLiteral("/corvanta.db") + QLatin1String(suffix));
        timer.restart();
        copies = QCoro::waitFor(scanOnce(root));
        scanSeconds = std::min(scanSeconds, timer.elapsed() / 1000.0);
        if (copies != kFiles)
            break;
    }

    struct rusage usage { };
    getrusage(RUSAGE_SELF, &usage);
    const double fingerprintRate = kFiles / fingerprintSeconds;
    const double scanRate = kFiles / scanSeconds;
    std::printf("files: %d (copies recorded: %lld)\n", kFiles, static_cast<long long>(copies));
    std::printf("fingerprint only: %.2f s, %.0f files/s\n", fingerprintSeconds, fingerprintRate);
    std::printf("scan into a fresh catalogue: %.2f s, %.0f files/s\n", scanSeconds, scanRate);
    std::printf("scan / fingerprint rate: %.2f (target >= 0.50)\n", scanRate / fingerprintRate);
    std::printf("peak memory: %.1f MB (target < 200 MB)\n", usage.ru_maxrss / 1024.0);
    if (copies != kFiles)
        return 1;
    std::fflush(stdout);
    // The program's path starts on a catalogue of its own, as the first scans above did.
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(appSupportDirSync() + QStringLiteral("/corvanta.db") + QLatin1String(suffix));
    runControllerPath(home.path());
    return 0;
}
