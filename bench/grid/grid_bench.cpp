// The file grid over 100,000 and over 1,000 pins of a fixture tree, offscreen: each
// grid is paged from top to bottom once, every page drawn and its tile facts derived
// (existence tests on the real files). Prints the time per page of each, their ratio
// (the target is at most 1.5) and the program's peak memory. Thumbnails point at a port
// where nothing listens, so every tile also goes through a failed load.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>

#include <cstdio>

#include "kit/bench_home.h"
#include "kit/bench_memory.h"
#include "shell/file_actions.h"
#include "shell/file_grid.h"
#include "shell/home_controller.h"
#include "shell/thumbnail_loader.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

// A tree of small files, 500 per folder, one pin per file.
QList<MapPin> fixtureTree(const QString &root, int count)
{
    QList<MapPin> pins;
    pins.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / 500);
        if (i % 500 == 0)
            QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/IMG_%1.jpg").arg(i);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
        MapPin pin;
        pin.id = QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0')) + QStringLiteral("1");
        pin.name = QStringLiteral("IMG_%1.jpg").arg(i);
        pin.path = path;
        pin.mediaKind = i % 10 == 0 ? QStringLiteral("video") : QStringLiteral("photo");
        pin.copies = 1;
        pin.createdAt = 1'700'000'000'000 + qint64(i) * 1000;
        pins << pin;
    }
    return pins;
}

// Pages the grid from top to bottom; answers milliseconds per page and the page count.
QPair<double, int> pageThrough(HomeController &home, const QList<MapPin> &pins)
{
    home.map().setFilteredPins(pins);
    ThumbnailLoader loader;
    FileGridView grid(home, loader);
    QObject::connect(&home, &HomeController::changed, &grid, &FileGridView::sync);
    grid.resize(1000, 800);
    grid.show();
    QCoreApplication::processEvents();
    QScrollBar *bar = grid.verticalScrollBar();
    QElapsedTimer timer;
    timer.start();
    int pages = 0;
    while (true) {
        grid.viewport()->repaint();
        // Let the tile facts of this page arrive and be drawn.
        QCoreApplication::processEvents();
        grid.viewport()->repaint();
        ++pages;
        if (bar->value() >= bar->maximum())
            break;
        bar->setValue(bar->value() + bar->pageStep());
    }
    const double perPage = double(timer.nsecsElapsed()) / 1e6 / pages;
    return {perPage, pages};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const BenchHome home;
    QApplication app(argc, argv);
    setThumbnailEndpoint(QStringLiteral("127.0.0.1"), 1);

    const QList<MapPin> large = fixtureTree(home.path() + QStringLiteral("/large"), 100'000);
    const QList<MapPin> small = fixtureTree(home.path() + QStringLiteral("/small"), 1'000);

    HomeController controller(HostServices{}, nullptr);
    const auto [smallMs, smallPages] = pageThrough(controller, small);
    const auto [largeMs, largePages] = pageThrough(controller, large);
    std::printf("grid 1,000 pins: %d pages, %.3f ms per page\n", smallPages, smallMs);
    std::printf("grid 100,000 pins: %d pages, %.3f ms per page\n", largePages, largeMs);
    std::printf("ratio 100,000 / 1,000: %.2f (target at most 1.5)\n", largeMs / smallMs);
    std::printf("peak memory: %lld KiB\n", static_cast<long long>(peakKiB()));
    return 0;
}
