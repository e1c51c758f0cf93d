// The real map page offscreen at 1200 x 800, shown, with 1,000 and then 100,000
// generated pins in one run (each figure the median of three). Prints the time from the
// program's pin list to the pins drawn: the list written as the page's JSON, the
// "setPins(…)" script sent, the page's draw and its next frame; then a pan at zoom 10,
// zoom 10 -> 11 and a zoom across 14 (each until 'moveend' and the next frame), their
// 100,000 : 1,000 ratios, and the peak memory of this program and of the page's
// process. Targets: 100,000 pins drawn within 2 s, the page under 600 MB, the moves at
// most 3x. Tiles and thumbnails point at a closed port on 127.0.0.1: nothing leaves the
// machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include "kit/bench_memory.h"
#include "map/map_page.h"
#include "map/map_pins.h"
#include "map/page_call.h"
#include "map/web_engine_map_view.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

constexpr int kRuns = 3;
const QString kClosed = QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png");

struct Page {
    WebEngineMapView view;
    QString lastBench;
    bool finished = false;

    Page()
    {
        QObject::connect(&view, &MapWebView::message, [this](const QString &text) {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            if (o.value(QStringLiteral("type")).toString() == QStringLiteral("bench"))
                lastBench = o.value(QStringLiteral("tag")).toString();
        });
        QObject::connect(&view, &MapWebView::finished, [this](const QString &) { finished = true; });
    }

    bool spin(const std::function<bool()> &done, int limitMs = 120'000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > limitMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Runs the script, which ends by calling done(tag); answers the milliseconds until
    // the page said so after its next frame.
    double timed(const QString &script, const QString &tag)
    {
        lastBench.clear();
        QElapsedTimer t;
        t.start();
        view.run(QStringLiteral("(function () { function done() { requestAnimationFrame(function () {"
                                " Viewkit.postMessage(JSON.stringify({type: 'bench', tag: '%1'})); }); } %2 })();")
                     .arg(tag, script));
        if (!spin([&] { return lastBench == tag; }))
            return std::numeric_limits<double>::infinity();
        return double(t.nsecsElapsed()) / 1e6;
    }

    // Moves the map and waits for the move's end.
    double move(const QString &script, const QString &tag)
    {
        return timed(QStringLiteral("map.once('moveend', done); ") + script, tag);
    }
};

QList<MapPin> generatedPins(int n)
{
    QRandomGenerator rng(42);
    QList<MapPin> pins;
    pins.reserve(n);
    for (int i = 0; i < n; ++i) {
        MapPin pin;
        pin.id = QStringLiteral("%1").arg(quint64(rng.generate64()), 16, 16, QLatin1Char('0'));
        pin.name = QStringLiteral("IMG_%1.JPG").arg(i);
        pin.lat = 36 + rng.generateDouble() * 24;
        pin.lng = -10 + rng.generateDouble() * 40;
        pin.createdAt = 1'600'000'000'000 + qint64(i) * 60'000;
        pin.copies = 1 + int(rng.bounded(3));
        pin.isSafe = pin.copies >= 2 && rng.bounded(2) == 0;
        pin.path = rng.bounded(10) == 0 ? QString() : pin.name;
        pins.append(pin);
    }
    return pins;
}

double medianOf(const std::function<double()> &run)
{
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(run());
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

struct Figures {
    double setPins, pan, zoom, thumbZoom;
};

Figures measure(Page &page, int n)
{
    const QList<MapPin> pins = generatedPins(n);
    Figures f{};
    page.move(QStringLiteral("map.setView([48, 10], 10, {animate: false});"), QStringLiteral("start"));
    // From the program's list: its JSON text is part of what the user waits for.
    f.setPins = medianOf([&] {
        QElapsedTimer t;
        t.start();
        const QString script = pageCall(QStringLiteral("setPins"), pinsJsonArray(pins));
        const double written = double(t.nsecsElapsed()) / 1e6;
        return written + page.timed(script + QStringLiteral("; done();"), QStringLiteral("set"));
    });
    f.pan = medianOf([&] {
        page.move(QStringLiteral("map.setView([48, 10], 10, {animate: false});"), QStringLiteral("reset"));
        return page.move(QStringLiteral("map.panBy([300, 150], {animate: false});"), QStringLiteral("pan"));
    });
    f.zoom = medianOf([&] {
        page.move(QStringLiteral("map.setView([48, 10], 10, {animate: false});"), QStringLiteral("reset"));
        return page.move(QStringLiteral("map.setView([48, 10], 11, {animate: false});"), QStringLiteral("zoom"));
    });
    f.thumbZoom = medianOf([&] {
        page.move(QStringLiteral("map.setView([48, 10], 13, {animate: false});"), QStringLiteral("reset"));
        return page.move(QStringLiteral("map.setView([48, 10], 14, {animate: false});"), QStringLiteral("thumbs"));
    });
    return f;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_CACHE_HOME");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    Page page;
    page.view.view()->resize(1200, 800);
    page.view.view()->show();
    MapPageConfig config;
    config.tileUrl = kClosed;
    config.thumbnailPort = 9;
    page.view.load(mapPageHtml(config));
    if (!page.spin([&] { return page.finished; })) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    page.timed(QStringLiteral("done();"), QStringLiteral("ready"));

    const Figures small = measure(page, 1'000);
    const Figures large = measure(page, 100'000);
    std::printf("%-28s %12s %12s %8s\n", "map page (median of 3)", "1,000 pins", "100,000 pins", "ratio");
    const struct {
        const char *what;
        double a, b;
    } rows[] = {
        {"pin list -> JSON -> drawn", small.setPins, large.setPins},
        {"pan at zoom 10", small.pan, large.pan},
        {"zoom 10 -> 11", small.zoom, large.zoom},
        {"zoom 13 -> 14", small.thumbZoom, large.thumbZoom},
    };
    for (const auto &row : rows)
        std::printf("%-28s %9.1f ms %9.1f ms %8.1f\n", row.what, row.a, row.b, row.b / row.a);
    const double pageMB
        = peakKiB(QStringLiteral("/proc/%1/status").arg(page.view.page()->renderProcessPid())) / 1024.0;
    std::printf("100,000 pins drawn in %.0f ms (target <= 2000 ms; floor: 1,000 pins %.0f ms): %s\n", large.setPins,
        small.setPins, large.setPins <= 2000 ? "met" : "MISSED");
    std::printf("moves at 100,000 pins: %.1fx, %.1fx, %.1fx the 1,000-pin figure (target <= 3x)\n",
        large.pan / small.pan, large.zoom / small.zoom, large.thumbZoom / small.thumbZoom);
    std::printf("peak memory: program %.1f MB, page process %.1f MB (target < 600 MB): %s   [load %s]\n",
        peakKiB(QStringLiteral("/proc/self/status")) / 1024.0, pageMB, pageMB < 600 ? "met" : "MISSED",
        qPrintable(loadAverage()));
    return 0;
}
