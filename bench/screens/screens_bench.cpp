// The two long lists of the screens, opened as the user opens them, offscreen: the
// unsafe-files list in the home screen (1400 x 900) and the related-files dialog. Each
// figure is the time from the list's rows being there to the first paint of the list,
// and the peak memory of a process that opened only that list, median of three runs in
// fresh processes. Printed beside their floors (a list of 10 for time, an empty list for
// memory) and their targets: 100,000 entries take at most 1.5 times as long as 1,000
// and open within 200 ms; their peak is at most 150 MB above the empty list's.
// Also printed, without a target: the same lists with their catalogue query (the
// unsafe-files toggle over a catalogue of that many unsafe files; the same-folder search
// over that many files), i.e. all the user waits for after the click.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "dialogs/related_files.h"
#include "dialogs/related_files_dialog.h"
#include "kit/bench_home.h"
#include "kit/bench_memory.h"
#include "kit/bench_sqlite.h"
#include "map/thumbnail_paths.h"
#include "shell/home_controller.h"
#include "shell/home_screen.h"
#include "shell/thumbnail_loader.h"
#include "shell/unsafe_file_row.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kRuns = 3;
constexpr int kTimeFloorEntries = 10;
constexpr double kTargetRatio = 1.5;
constexpr double kTargetOpenMs = 200.0;
constexpr double kTargetExtraMiB = 150.0;

// Paints of one widget counted as they happen.
class PaintWatch final : public QObject {
public:
    explicit PaintWatch(QWidget *widget)
    {
        widget->installEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

bool spinUntil(const std::function<bool()> &done, int limitMs = 120'000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QVariantMap unsafeRow(int i)
{
    return {{QStringLiteral("hash"), QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0'))},
        {QStringLiteral("name"), QStringLiteral("IMG_%1.jpg").arg(20'000'000 + i)},
        {QStringLiteral("size"), qint64(2'000'000 + i)},
        {QStringLiteral("created_at"), qint64(1'700'000'000'000) + qint64(i) * 60'000},
        {QStringLiteral("path"), QStringLiteral("/media/user/Archivio/Foto/2023/Vacanze/IMG_%1.jpg").arg(20'000'000 + i)},
        {QStringLiteral("copies"), qint64(1)}, {QStringLiteral("has_vol_copy"), true}};
}

// An empty catalogue file in the bench's home; answers its path.
QString createCatalogue()
{
    CatalogueDatabase created;
    QCoro::waitFor(executeSql(created, QStringLiteral("SELECT 1")));
    const QString path = *catalogueFilePath();
    QCoro::waitFor(closeCatalogueDatabase(created));
    return path;
}

// `count` photos, each with one copy on a computer volume under Foto/Trip: all unsafe,
// all in the same folder.
void fillCatalogue(const QString &path, int count)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db,
              "INSERT INTO volumes (id, label, type, root_path, scan_from, is_backup) VALUES (1, 'Archivio', 0, '/', "
              "'/', 0)",
              nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt *file = nullptr;
    sqlite3_stmt *copy = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, 0, ?)", -1, &file,
              nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'disk1', ?, 1, 1)", -1,
              &copy, nullptr),
        db);
    for (int i = 1; i <= count; ++i) {
        const QByteArray hash = QByteArray::number(i, 16).rightJustified(20, '0');
        const QByteArray name = "IMG_" + QByteArray::number(20'000'000 + i) + ".jpg";
        const QByteArray rel = "Foto/Trip/" + name;
        sqlite3_bind_int64(file, 1, i);
        sqlite3_bind_text(file, 2, hash.constData(), int(hash.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 4, 2'000'000 + i);
        sqlite3_bind_int64(file, 5, 1'700'000'000'000 + qint64(i) * 60'000);
        check(sqlite3_step(file), db);
        sqlite3_reset(file);
        sqlite3_bind_int64(copy, 1, i);
        sqlite3_bind_text(copy, 2, rel.constData(), int(rel.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(copy), db);
        sqlite3_reset(copy);
    }
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

struct Shown {
    QWidget *window = nullptr;
    HomeController *controller = nullptr;
    UnsafeFilesList *list = nullptr;
};

// The home screen in its window, started and showing the dashboard's empty list.
Shown homeScreen()
{
    Shown shown;
    shown.controller = new HomeController(HostServices{}, nullptr);
    shown.controller->setStartupCompleteForTesting(true);
    auto *screen = new HomeScreen(shown.controller);
    screen->resize(1400, 900);
    screen->show();
    spinUntil([&] { return screen->isVisible(); });
    QCoreApplication::processEvents();
    shown.window = screen;
    shown.list = screen->findChild<UnsafeFilesList *>();
    return shown;
}

// Rows already in memory, set in one redraw as the toggle sets them.
double unsafeView(int count)
{
    QList<QVariantMap> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows << unsafeRow(i);
    Shown home = homeScreen();
    PaintWatch watch(home.list->viewport());
    QElapsedTimer timer;
    timer.start();
    home.controller->redraw([&] {
        home.controller->map().setShowOnlyUnsafe(true);
        home.controller->map().setUnsafeFiles(rows);
    });
    if (count > 0 && !spinUntil([&] { return watch.painted; }))
        qFatal("the unsafe list never painted");
    const double ms = timer.nsecsElapsed() / 1e6;
    rows.clear();
    return ms;
}

// The whole toggle: the query over the catalogue, the rows, the first paint.
double unsafeToggle(int count)
{
    const QString path = createCatalogue();
    fillCatalogue(path, count);
    auto db = std::make_shared<CatalogueDatabase>();
    Shown home = homeScreen();
    home.controller->setCatalogue(db);
    QCoro::waitFor(executeSql(*db, QStringLiteral("SELECT 1")));
    PaintWatch watch(home.list->viewport());
    QElapsedTimer timer;
    timer.start();
    runDetached(home.controller->map().toggleShowOnlyUnsafe());
    if (count > 0 && !spinUntil([&] { return watch.painted; }))
        qFatal("the unsafe list never painted");
    return timer.nsecsElapsed() / 1e6;
}

QList<MapPin> relatedPins(int count)
{
    QList<MapPin> pins;
    pins.reserve(count);
    for (int i = 0; i < count; ++i) {
        MapPin pin;
        pin.id = QStringLiteral("%1").arg(i + 1, 20, 16, QLatin1Char('0'));
        pin.name = QStringLiteral("IMG_%1.jpg").arg(20'000'000 + i);
        pin.path = QStringLiteral("Foto/Trip/") + pin.name;
        pin.mediaKind = QStringLiteral("photo");
        pin.createdAt = 1'700'000'000'000 + qint64(i) * 60'000;
        pin.size = 2'000'000 + i;
        pin.bestVolumeId = 1;
        pin.scanFrom = QStringLiteral("/");
        pin.rootPath = QStringLiteral("/");
        pins << pin;
    }
    return pins;
}

// Real cached thumbnails (JPEG, 400 px) for the first files, as the cache holds them.
QString thumbnailFolder(const QList<MapPin> &pins)
{
    const QString folder = QDir::homePath() + QStringLiteral("/thumbs");
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(QColor(0x40, 0x80, 0xc0));
    for (qsizetype i = 0; i < qMin<qsizetype>(pins.size(), 60); ++i) {
        const QString path = *thumbnailFileIn(folder, pins.at(i).id);
        QDir().mkpath(QFileInfo(path).absolutePath());
        image.save(path, "JPG");
    }
    return folder;
}

// The dialog as showRelatedFiles builds it, given its list.
double relatedGrid(QList<MapPin> pins, const QString &folder, QElapsedTimer &timer)
{
    auto *dialog = new QDialog;
    auto *column = new QVBoxLayout(dialog);
    auto *grid = new RelatedFilesGrid(std::move(pins), folder, dialog);
    grid->setFixedSize(640, 480);
    column->addWidget(grid);
    PaintWatch watch(grid->viewport());
    dialog->show();
    if (!spinUntil([&] { return watch.painted; }))
        qFatal("the related grid never painted");
    return timer.nsecsElapsed() / 1e6;
}

double relatedView(int count)
{
    QList<MapPin> pins = relatedPins(count);
    const QString folder = thumbnailFolder(pins);
    QElapsedTimer timer;
    timer.start();
    return relatedGrid(std::move(pins), folder, timer);
}

// The same-folder search over the catalogue, then the grid.
double relatedSearch(int count)
{
    const QString path = createCatalogue();
    fillCatalogue(path, count);
    CatalogueDatabase db;
    QCoro::waitFor(executeSql(db, QStringLiteral("SELECT 1")));
    const QList<MapPin> sample = relatedPins(1);
    const QString folder = thumbnailFolder(relatedPins(qMin(count, 60)));
    QElapsedTimer timer;
    timer.start();
    QList<MapPin> found = QCoro::waitFor(loadRelatedFiles(db, sample.first()));
    found.removeIf([&](const MapPin &pin) { return pin.id == sample.first().id; });
    return relatedGrid(std::move(found), folder, timer);
}

int runCase(const QString &kind, int count)
{
    double ms = 0;
    if (kind == QLatin1String("unsafe"))
        ms = unsafeView(count);
    else if (kind == QLatin1String("unsafe-query"))
        ms = unsafeToggle(count);
    else if (kind == QLatin1String("related"))
        ms = relatedView(count);
    else if (kind == QLatin1String("related-query"))
        ms = relatedSearch(count);
    else
        return 2;
    std::printf("RESULT %.3f %lld\n", ms, static_cast<long long>(peakKiB()));
    return 0;
}

struct Figure {
    double ms = 0;
    double peakMiB = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median of three fresh processes.
Figure measure(const QString &self, const QString &kind, int count)
{
    std::vector<double> times;
    std::vector<double> peaks;
    for (int run = 0; run < kRuns; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(self, {QStringLiteral("--case"), kind, QString::number(count)});
        if (!child.waitForFinished(600'000) || child.exitCode() != 0)
            qFatal("case %s %d failed", qPrintable(kind), count);
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.startsWith("RESULT "))
                continue;
            const QList<QByteArray> parts = line.split(' ');
            times.push_back(parts.value(1).toDouble());
            peaks.push_back(parts.value(2).toDouble() / 1024.0);
        }
    }
    if (times.size() != kRuns)
        qFatal("case %s %d gave no figures", qPrintable(kind), count);
    return {median(times), median(peaks)};
}

void report(const QString &self, const char *title, const QString &kind, bool targets)
{
    const Figure floorTime = measure(self, kind, kTimeFloorEntries);
    const Figure empty = measure(self, kind, 0);
    const Figure small = measure(self, kind, 1'000);
    const Figure large = measure(self, kind, 100'000);
    std::printf("%s\n", title);
    std::printf("  first paint: 10 entries %.1f ms (floor), 1,000 entries %.1f ms, 100,000 entries %.1f ms\n",
        floorTime.ms, small.ms, large.ms);
    std::printf("  peak memory: empty %.1f MiB (floor), 1,000 entries %.1f MiB, 100,000 entries %.1f MiB"
                " (+%.1f MiB over empty)\n",
        empty.peakMiB, small.peakMiB, large.peakMiB, large.peakMiB - empty.peakMiB);
    if (targets) {
        std::printf("  ratio 100,000 / 1,000: %.2f (target at most %.1f); 100,000 entries in %.1f ms (target under "
                    "%.0f ms); +%.1f MiB (target under %.0f MB)\n",
            large.ms / small.ms, kTargetRatio, large.ms, kTargetOpenMs, large.peakMiB - empty.peakMiB,
            kTargetOpenMs, kTargetExtraMiB);
    } else {
        std::printf("  ratio 100,000 / 1,000: %.2f (no target: the query reads every row)\n", large.ms / small.ms);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && qstrcmp(argv[1], "--case") == 0) {
        const BenchHome home;
        QApplication app(argc, argv);
        LogService::initSync();
        // Nothing listens there: the thumbnails of the list fail, as without a server.
        setThumbnailEndpoint(QStringLiteral("127.0.0.1"), 1);
        return runCase(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    std::printf("offscreen widgets (QT_QPA_PLATFORM=%s); each figure the median of %d fresh processes\n",
        qgetenv("QT_QPA_PLATFORM").constData(), kRuns);
    report(self, "unsafe-files list (home screen, rows set in one redraw)", QStringLiteral("unsafe"), true);
    report(self, "related-files dialog (grid given its list)", QStringLiteral("related"), true);
    report(self, "unsafe-files toggle with its query (information)", QStringLiteral("unsafe-query"), false);
    report(self, "related files with the same-folder search (information)", QStringLiteral("related-query"), false);
    return 0;
}
