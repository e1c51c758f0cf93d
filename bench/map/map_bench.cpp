// The real map page offscreen at 1200 x 800, shown, with 1,000 and then 100,000
// generated pins in one run (each figure the best of three). Prints the time from
// sending "setPins(…)" to the draw counter risen and the next frame, a pan at zoom 10,
// zoom 10 -> 11 and a zoom across 14 (each until 'moveend' and the next frame), their
// 100,000 : 1,000 ratios (targets: setPins at most 100, the others at most 3), and the
// peak memory of this program and of the page's process. Tiles and thumbnails point at
// a closed port on 127.0.0.1: nothing leaves the machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "kit/bench_memory.h"
#include "map/map_page.h"
#include "map/map_pins.h"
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

QString generatedPins(int n)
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
    return pinsJsonArray(pins);
}

double bestOf(const std::function<double()> &run)
{
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kRuns; ++i)
        best = std::min(best, run());
    return best;
}

struct Figures {
    double setPins, pan, zoom, thumbZoom;
};

Figures measure(Page &page, int n)
{
    const QString json = generatedPins(n);
    Figures f{};
    page.move(QStringLiteral("map.setView([48, 10], 10, {animate: false});"), QStringLiteral("start"));
    f.setPins
        = bestOf([&] { return page.timed(QStringLiteral("setPins(%1); done();").arg(json), QStringLiteral("set")); });
    f.pan = bestOf([&] {
        page.move(QStringLiteral("map.setView([48, 10], 10, {animate: false});"), QStringLiteral("reset"));
        return page.move(QStringLiteral("map.panBy([300, 150], {animate: false});"), QStringLiteral("pan"));
    });
    f.zoom = bestOf([&] {
        page.move(QStringLiteral("map.setView([48, 10], 10, {animate: false});"), QStringLiteral("reset"));
        return page.move(QStringLiteral("map.setView([48, 10], 11, {animate: false});"), QStringLiteral("zoom"));
    });
    f.thumbZoom = bestOf([&] {
        page.move(QStringLiteral("map.setView([48, 10], 13, {animate: false});"), QStringLiteral("reset"));
        return page.move(QStringLiteral("map.setView([48, 10], 14, {animate: false});"), QStringLiteral("thumbs"));
    });
    return f;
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
    const struct {
        const char *what;
        double a, b, target;
    } rows[] = {
        {"setPins -> drawn", small.setPins, large.setPins, 100},
        {"pan at zoom 10", small.pan, large.pan, 3},
        {"zoom 10 -> 11", small.zoom, large.zoom, 3},
        {"zoom 13 -> 14", small.thumbZoom, large.thumbZoom, 3},
    };
    std::printf("%-18s %12s %12s %8s %8s\n", "map page", "1,000 pins", "100,000 pins", "ratio", "target");
    for (const auto &row : rows)
        std::printf("%-18s %9.1f ms %9.1f ms %8.1f %8.0f\n", row.what, row.a, row.b, row.b / row.a, row.target);
    std::printf("peak memory: program %lld KiB, page process %lld KiB\n",
        static_cast<long long>(peakKiB(QStringLiteral("/proc/self/status"))),
        static_cast<long long>(peakKiB(QStringLiteral("/proc/%1/status").arg(page.view.page()->renderProcessPid()))));
    return 0;
}
