// The integrity check over a scanned volume of 20,000 files in 200 folders (2-8 KB,
// every tenth 200-400 KB), of which 200 were then altered and 200 deleted. The check
// reads every file whole (its fingerprint and its whole digest in one pass); its floor is
// `sha256sum` over the same files with the same four readers. Median of three each.
// Prints both rates in MB/s, their ratio (target >= 0.70), the issues found (400) and the
// peak memory (target < 200 MB).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>
#include <sys/resource.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "kit/bench_home.h"
#include "safety/integrity_check.h"
#include "volumes/content_fingerprint.h"
#include "volumes/volume_scan.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kFiles = 20000;
constexpr int kPerFolder = 100;
// Holds for the altered and for the deleted files alike: one in every 100 of kFiles each. Changing
// kFiles means changing this too, or the checks in main() fail.
constexpr int kChanged = 200;
constexpr int kRuns = 3;

// Stand-alone host that lets scanVolume() run without the application's window. It supplies the
// catalogue and a progress object, and answers that no phone, backup or mirror is active. It keeps
// only a reference to the database, which must outlive it.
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
    // Answers idle at once, so a scan that asks never has to wait for the machine to go quiet.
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
        // Hands back scanVolume()'s own task instead of being a coroutine itself.
        return scanVolume(*this, id, root, request);
    }
    QCoro::Task<> refreshPins() override { co_return; }
    void checkBackupWarningsInBackground() override { }

    ScanProgress scanProgress{nullptr};

private:
    CatalogueDatabase &m_database;
};

QByteArray randomBytes(QRandomGenerator &random, qsizetype size)
{
    QByteArray bytes(size, '\0');
    // Fills whole 4-byte words only; a remainder stays zero, so 2,050 bytes end in two zero bytes.
    for (qsizetype at = 0; at + 4 <= bytes.size(); at += 4) {
        const quint32 word = random.generate();
        memcpy(bytes.data() + at, &word, 4);
    }
    return bytes;
}

// Replaces the whole content, since WriteOnly truncates. Any failure ends the program, because a
// short file would falsify the sizes and the issue count.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Writes the tree and returns the paths in index order; main() relies on paths[i] being file i
// when it picks files to alter or delete. The fixed seed makes sizes and contents the same at
// every start.
QStringList generateTree(const QString &root)
{
    QRandomGenerator random(20261217);
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        const QString folder = root + QStringLiteral("/Foto/%1").arg(i / kPerFolder);
        // The folder is made with its first file, which works because the files of a folder are
        // written one after another.
        if (i % kPerFolder == 0)
            QDir().mkpath(folder);
        // File 123 becomes Foto/1/IMG_00123.jpg.
        const QString path = folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        // Large files take 204,800 to 409,599 bytes, the others 2,048 to 8,191.
        const qsizetype size = i % 10 == 0 ? 200 * 1024 + random.bounded(200 * 1024) : 2048 + random.bounded(6144);
        writeFile(path, randomBytes(random, size));
        paths << path;
    }
    return paths;
}

// Registers the tree as volume 1 and scans it. The volume row must exist first, as the scan is
// started by its id. root is taken by value so that the coroutine keeps its own copy while
// suspended.
QCoro::Task<> scanInto(CatalogueDatabase &database, QString root)
{
    const SqlArgs args{QStringLiteral("Bench"), root, root};
    co_await executeSql(database,
        QStringLiteral("INSERT INTO volumes (id, label, type, root_path, scan_from, ignored, is_backup) "
                       "VALUES (1, ?, 0, ?, ?, 0, 0)"),
        args);
    BenchHost host(database);
    co_await scanVolume(host, 1, root, ScanFlags{false, true, true});
}

// One complete check, returning the number of issues. The shared pointer and the root are held by
// value, so they live as long as the coroutine.
QCoro::Task<qsizetype> verifyOnce(std::shared_ptr<CatalogueDatabase> database, QString root)
{
    const SettingsStore settings(*database);
    // Clears the stored issues before each check, so that no run begins with those left by the one
    // before.
    co_await settings.deleteLocalSetting(*database, settingsKey::fileIssues);
    IntegrityServices services;
    services.catalogue = database;
    // Must be the id under which scanInto() registered the volume.
    services.volumeRoots.insert(1, root);
    const QList<CopyIssue> issues = co_await retroVerify(services, {}, {});
    co_return issues.size();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    const BenchHome home;
    LogService::initSync();
    const QString root = home.path() + QStringLiteral("/Volume");
    QStringList paths = generateTree(root);
    auto database = std::make_shared<CatalogueDatabase>();
    // The scan comes before the changes, so the catalogue describes the original files and the
    // check has something to find.
    QCoro::waitFor(scanInto(*database, root));

    // Every 100th file altered, every 100th (offset 50) deleted.
    QRandomGenerator random(7);
    QStringList kept;
    for (int i = 0; i < kFiles; ++i) {
        // Multiples of 100 are also multiples of 10, so every altered file was a large one and
        // shrinks to 4,096 bytes: its size changes as well as its content.
        if (i % 100 == 0)
            writeFile(paths[i], randomBytes(random, 4096));
        // Indexes ending in 50 are large files too, so 1,600 of the 2,000 large files remain
        // untouched.
        if (i % 100 == 50) {
            QFile::remove(paths[i]);
            continue;
        }
        kept << paths[i];
    }
    if (kFiles - kept.size() != kChanged)
        qFatal("expected %d deleted files", kChanged);

    qint64 bytes = 0;
    // Measured after the changes, so the total is what the readers really find on disk.
    for (const QString &path : kept)
        bytes += QFileInfo(path).size();
    const double megabytes = double(bytes) / (1024.0 * 1024.0);

    // The floor: sha256sum over the same files, four processes side by side as the
    // check's four readers, the list split evenly between them.
    const auto median = [](std::vector<double> runs) {
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    };
    QElapsedTimer timer;
    std::vector<double> floorRuns;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::unique_ptr<QProcess>> readers;
        timer.restart();
        for (int reader = 0; reader < 4; ++reader) {
            QStringList share;
            // Each reader takes every fourth path, offset by its own number, so large and small
            // files are spread over all four: 4,950 of the 19,800 files each.
            for (qsizetype i = reader; i < kept.size(); i += 4)
                share << kept[i];
            auto process = std::make_unique<QProcess>();
            // The digests are thrown away, so no time goes into passing them through a pipe to
            // this program.
            process->setStandardOutputFile(QProcess::nullDevice());
            // start() returns without waiting, so the four processes run side by side.
            process->start(QStringLiteral("sha256sum"), share);
            readers.push_back(std::move(process));
        }
        for (const auto &process : readers)
            process->waitForFinished(-1);
        floorRuns.push_back(timer.elapsed() / 1000.0);
    }
    std::vector<double> verifyRuns;
    qsizetype found = 0;
    for (int run = 0; run < kRuns; ++run) {
        timer.restart();
        // Only the last run's count is kept for the final test.
        found = QCoro::waitFor(verifyOnce(database, root));
        verifyRuns.push_back(timer.elapsed() / 1000.0);
    }
    QCoro::waitFor(closeCatalogueDatabase(*database));
    struct rusage usage { };
    // Covers this process alone, without the sha256sum children, and over its whole life, so
    // generating and scanning the tree count too. Linux gives the figure in KiB.
    getrusage(RUSAGE_SELF, &usage);
    const double floorSeconds = median(floorRuns);
    const double verifySeconds = median(verifyRuns);
    // Both rates use the same megabytes, so their ratio is simply floorSeconds / verifySeconds.
    const double floorRate = megabytes / floorSeconds;
    const double verifyRate = megabytes / verifySeconds;
    std::printf("files: %d (%d altered, %d deleted), %.0f MB read whole\n", kFiles, kChanged, kChanged, megabytes);
    std::printf("floor, sha256sum with 4 readers: %.2f s, %.1f MB/s (median of %d)\n", floorSeconds, floorRate, kRuns);
    // The copies per second count all 20,000 catalogued files, the deleted ones included.
    std::printf("retroVerify, whole files: %.2f s, %.1f MB/s, %.0f copies/s (median of %d)\n", verifySeconds,
        verifyRate, kFiles / verifySeconds, kRuns);
    std::printf("retroVerify / sha256sum rate: %.2f (target >= 0.70)\n", verifyRate / floorRate);
    std::printf("issues found: %lld (expected %d)\n", static_cast<long long>(found), 2 * kChanged);
    std::printf("peak memory: %.1f MB (target < 200 MB)\n", usage.ru_maxrss / 1024.0);
    // The exit code reflects only whether all 400 issues were found; missing the speed or memory
    // target shows in the printed figures alone.
    return found == 2 * kChanged ? 0 : 1;
}
