// The catalogue export and import over a generated catalogue of 200,000 files (2-3
// copies each, a tenth tagged, a twentieth described; about 90 MB), each step timed
// once against `sqlite3 <file> ".backup <copy>"` in a child process. Prints each
// step's time, its ratio to .backup and its peak memory over the baseline (the
// process's high-water mark, reset before each step). Targets: snapshot <= 2x, export
// <= 6x, import up to the swap <= 8x; memory <= 64 MB.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <functional>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_backup.h"
#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "core/log_service.h"
#include "kit/bench_home.h"
#include "kit/bench_memory.h"
#include "search/search_index.h"
#include "shell/catalogue_backup.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

// With two or three copies each, this makes 500,000 copies rows, 20,000 tags and 10,000
// descriptions.
constexpr int kFiles = 200'000;

struct Step {
    double seconds = 0;
    double peakMb = 0;
};

// Resets the high-water mark and reads the memory in use before the clock starts, so neither call
// is timed. The peak is the rise above that base, and it covers this process only, not a child
// that the work starts.
Step measure(const std::function<void()> &work)
{
    resetPeak();
    const qint64 base = residentKiB();
    QElapsedTimer timer;
    timer.start();
    work();
    Step step;
    step.seconds = double(timer.nsecsElapsed()) / 1e9;
    step.peakMb = double(peakKiB() - base) / 1024.0;
    return step;
}

// Builds the file through a bare connection, with the tables and all rows in one transaction. The
// folder must exist already, and nothing else may have the database open, as the busy timeout is
// 0.
void generate(const QString &path)
{
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::ReadWriteCreate, 0);
    db->execute(QStringLiteral("BEGIN"));
    catalogueOnCreate(*db);
    // This number lives in the file's header. It is set by hand because the file isn't created
    // through CatalogueDatabase.
    db->execute(QStringLiteral("PRAGMA user_version = 1"));
    // Three volumes, because the copy counter below serves as the volume id and goes up to 3.
    db->execute(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, serial_number, scan_from) VALUES "
                               "(1, 'Photos', 0, '/', 'AAAA', '/Foto'), (2, 'Backup', 1, '/', 'BBBB', '/Foto'), "
                               "(3, 'Old', 0, '/', 'CCCC', '/Foto')"));
    auto file = db->prepare(QStringLiteral("INSERT INTO files (id, hash, name, size, description, media_type, "
                                           "created_at, lat, lng, is_safe) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, 1)"));
    auto copy = db->prepare(
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'pc', ?, 0, ?)"));
    auto tag = db->prepare(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, ?)"));
    for (int i = 1; i <= kFiles; ++i) {
        const QString name = QStringLiteral("IMG_%1.JPG").arg(i, 6, 10, QLatin1Char('0'));
        const QString hash = QStringLiteral("%1").arg(quint64(i) * 2654435761ULL, 16, 16, QLatin1Char('0'));
        // Every twentieth file gets a description; for the others the default SqlValue stands in
        // the same position, so the eight values still line up with the eight placeholders. The
        // time is widened to 64 bits before the multiplication, which would overflow an int.
        SqlArgs args{qint64(i), hash, name, qint64(1'000'000 + i * 37),
            i % 20 == 0 ? SqlValue(QStringLiteral("Una giornata al lago numero %1").arg(i)) : SqlValue(),
            qint64(1'600'000'000'000LL + qint64(i) * 60'000), 45.0 + (i % 1000) / 1000.0, 9.0 + (i % 777) / 777.0};
        file->run(args);
        // File 100 lands in "Foto/2004/Viaggio in montagna 3/". As 24 and 97 share no factor, the
        // two remainders combine into 2,328 different folders.
        const QString folder = QStringLiteral("Foto/%1/Viaggio in montagna %2/").arg(2000 + i % 24).arg(i % 97);
        // Even files get two copies and odd ones three.
        const int copies = 2 + i % 2;
        // One copy per volume; the path differs by volume, as (file, device, path) is unique.
        for (int c = 1; c <= copies; ++c)
            copy->run({qint64(i), QStringLiteral("V%1/").arg(c) + folder + name, qint64(c)});
        // Only multiples of 10 get here, so i % 50 takes just five values: five tags, with 4,000
        // files each.
        if (i % 10 == 0)
            tag->run({qint64(i), QStringLiteral("vacanze %1").arg(i % 50)});
    }
    db->execute(QStringLiteral("COMMIT"));
}

// The reference is the time of the .backup step in seconds and must not be zero, as the ratio
// divides by it.
void print(const char *name, const Step &step, double reference)
{
    std::printf("%-34s %7.2f s  %5.1fx  peak +%5.1f MB\n", name, step.seconds, step.seconds / reference, step.peakMb);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Made before the support folder is asked for, and it stays alive to the end because the
    // reference copy and both archives are written under its path.
    const BenchHome home;
    const QString support = appSupportDirSync();
    QDir().mkpath(support);
    const QString dbPath = support + QStringLiteral("/corvanta.db");
    generate(dbPath);
    std::printf("catalogue: %d files, %.1f MB\n", kFiles, double(QFileInfo(dbPath).size()) / 1e6);

    const QString reference = home.path() + QStringLiteral("/reference.db");
    // Needs the sqlite3 program on the search path. Starting the child counts in the time, and -1
    // lifts the default limit of 30 seconds on the wait. The work happens in the child, so only
    // the time of this step is printed.
    const Step backup = measure([&] {
        QProcess p;
        p.start(QStringLiteral("sqlite3"), {dbPath, QStringLiteral(".backup ") + reference});
        p.waitForFinished(-1);
    });
    std::printf("%-34s %7.2f s\n", "sqlite3 .backup", backup.seconds);

    auto database = std::make_shared<CatalogueDatabase>();
    // Opened outside any measured step, so the snapshot's time doesn't include it.
    QCoro::waitFor(database->connection()->ensureOpen());
    const QString snapshot = support + QStringLiteral("/.corvanta_snapshot_bench");
    print("snapshot", measure([&] { QCoro::waitFor(snapshotCatalogue(*database, snapshot)); }), backup.seconds);

    const QString plainZip = home.path() + QStringLiteral("/plain.zip");
    const QString protectedZip = home.path() + QStringLiteral("/protected.zip");
    // Collects the messages of all the steps. An empty string means success, so one test at the
    // end covers the exports and the import.
    QString error;
    print("export, no password", measure([&] {
        // An export is timed from the live catalogue to the finished archive, so each takes a new
        // snapshot over the same path and its ratio includes that work.
        QCoro::waitFor(snapshotCatalogue(*database, snapshot));
        error += writeCatalogueArchive(snapshot, plainZip, QString());
    }),
        backup.seconds);
    print("export, password", measure([&] {
        QCoro::waitFor(snapshotCatalogue(*database, snapshot));
        error += writeCatalogueArchive(snapshot, protectedZip, QStringLiteral("Passw0rd!x"));
    }),
        backup.seconds);
    QFile::remove(snapshot);

    const QString imported = support + QStringLiteral("/.corvanta_import_bench");
    const QString entry = support + QStringLiteral("/.corvanta_import_bench_entry");
    print("import of the protected archive", measure([&] {
        // Clears the target of an earlier import; when there is none, the call just returns false.
        // The password below must be the one used for the export.
        QFile::remove(imported);
        error += readAndProveCatalogue(protectedZip, QStringLiteral("Passw0rd!x"), entry, imported, {}).error;
    }),
        backup.seconds);
    QFile::remove(entry);
    // The connection is closed before its file is replaced; an open one could go on working with
    // the removed file.
    QCoro::waitFor(closeCatalogueDatabase(*database));
    database.reset();
    // QFile::rename doesn't overwrite, so the old catalogue must be gone before the imported one
    // can take its name.
    QFile::remove(dbPath);
    QFile::rename(imported, dbPath);

    // The catalogue's part of the take-up: the opening's checks, the late schema and the
    // search index's set-up (its fill runs later, on its own).
    print("take-up (catalogue steps)", measure([&] {
        // A new object opens the imported file. Unlike at the snapshot, the opening and the
        // closing are part of what is timed here.
        auto fresh = std::make_shared<CatalogueDatabase>();
        QCoro::waitFor(fresh->connection()->ensureOpen());
        QCoro::waitFor(createPendingDeletionsTable(*fresh));
        QCoro::waitFor(createVanishedFileHashesTable(*fresh));
        QCoro::waitFor(createTrashLogTable(*fresh));
        QCoro::waitFor(createBackupOrphanLogTable(*fresh));
        QCoro::waitFor(fresh->runOnWorker<void>([](SqliteConnection &c) { setUpSearchIndex(c); }));
        QCoro::waitFor(closeCatalogueDatabase(*fresh));
    }),
        backup.seconds);
    // Tested after all the steps have printed, so a failed step still leaves its figures on
    // screen. Only an error makes the exit code 1; a ratio above its target doesn't.
    if (!error.isEmpty()) {
        std::printf("error: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
