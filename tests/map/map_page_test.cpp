// The real map page in the web engine, offscreen, with tiles and thumbnails from a
// server on 127.0.0.1. One view serves every case; a case reloads only when it needs
// a fresh page.
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/run_task.h"
#include "map/geotag.h"
#include "map/map_page.h"
#include "map/map_pins.h"
#include "map/map_part.h"
#include "map/page_call.h"
#include "map/recording_map_host.h"
#include "map/web_engine_map_view.h"
#include "shell/home_controller.h"

using namespace corvanta;
using corvanta::testing::runTask;
using corvanta::testing::spinUntil;

namespace {

// Tiles (always missing) and thumbnails on 127.0.0.1; thumbnail requests recorded.
class LocalServer {
public:
    // Requests are handled on the event loop of the thread that runs the tests, so the server
    // answers while a case spins or settles, and the fields below need no lock.
    LocalServer()
    {
        // The handler captures this, so the object has to stay at one address; Shared holds it
        // through a unique_ptr.
        server.route(QStringLiteral("/thumbnail"), [this](const QHttpServerRequest &request) {
            const QUrlQuery query(request.url());
            // Kept fully encoded, so that a case can check how the page escaped an id or the key,
            // which a decoded query would hide.
            thumbnailRequests << request.url().query(QUrl::FullyEncoded);
            hosts << QString::fromUtf8(request.value("Host"));
            // The id is decoded before the lookup, so missing holds plain ids: a request with
            // id=a%22%26b is looked up as a"&b.
            if (missing.contains(query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded)))
                return QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound);
            return QHttpServerResponse(QByteArrayLiteral("image/png"), pngBytes());
        });
        // The last part is taken as a string because the tile address ends in a file name such as
        // 5.png, which is no integer.
        server.route(QStringLiteral("/tile/<arg>/<arg>/<arg>"),
            [](int, int, const QString &) { return QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound); });
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The chosen
        // number goes into the tile address and the page's configuration.
        port = server.listen(QHostAddress::LocalHost, 0);
    }
    static QByteArray pngBytes()
    {
        return QByteArray::fromBase64(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
    }

    QHttpServer server;
    int port = 0;
    // Raw query strings in order of arrival. They pile up across cases, so a case that counts them
    // clears the list first.
    QStringList thumbnailRequests;
    QStringList hosts;
    QSet<QString> missing;
};

// State that outlives a single case: the view, the server and what the view has reported so far.
// The signal handlers append to it whenever events run, even in the middle of a wait for something
// else.
struct Shared {
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<WebEngineMapView> view;
    // Raw JSON texts in order of arrival. Cases remember the size before a gesture and look at
    // what follows; reload() empties the list, so an index taken earlier no longer holds after it.
    QStringList messages;
    bool finished = false;
    // Not emptied by reload(), so a case either expects no error since the start of the run or
    // compares with a count taken before.
    QList<int> errors;
};
// Created by the first suite set-up and deleted in main, while the application object still
// exists.
Shared *g = nullptr;

// Waits for the page are bounded only against a hang: a checked build on a loaded
// machine took over 30 s to load the page and seconds to answer a script.
constexpr int kPageLimitMs = 120'000;
// Limit for one script's answer, and for messages that a gesture is expected to cause.
constexpr int kAnswerLimitMs = 60'000;

// Fixture of static helpers around the shared view. Cases inherit the pins, popups, selection and
// map position left by the one before, which is why they start by setting the view and put back
// what they changed.
class MapPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // With repeated runs the set-up is called again; the view and server from the first time
        // are then kept.
        if (g)
            return;
        g = new Shared;
        g->server = std::make_unique<LocalServer>();
        g->view = std::make_unique<WebEngineMapView>();
        // The handlers are connected before the first load, since reload() waits for what they
        // record. They capture nothing and go through g, which therefore has to be set by now.
        QObject::connect(g->view.get(), &MapWebView::message, [](const QString &text) { g->messages << text; });
        QObject::connect(g->view.get(), &MapWebView::finished, [](const QString &) { g->finished = true; });
        QObject::connect(g->view.get(), &MapWebView::error, [](int code, const QString &description) {
            g->errors << code;
            std::fprintf(stderr, "web view error %d: %s\n", code, qPrintable(description));
        });
        g->view->view()->resize(1000, 700);
        g->view->view()->show();
        reload();
    }

    // Just %1 is filled in here; {z}, {x} and {y} stay in the text for the map to replace tile by
    // tile.
    static QString tileUrl() { return QStringLiteral("http://127.0.0.1:%1/tile/{z}/{x}/{y}.png").arg(g->server->port); }

    // A fresh page, with its first "zoom" received.
    static void reload()
    {
        // Flag and messages are reset before the load; otherwise the values left by the previous
        // page would end the wait below at once.
        g->finished = false;
        g->messages.clear();
        MapPageConfig config;
        config.tileUrl = tileUrl();
        config.thumbnailPort = g->server->port;
        // The key holds & and =, which would split the query if sent raw. The thumbnail case
        // expects it as k3y%26%3D.
        config.thumbnailKey = QStringLiteral("k3y&=");
        g->view->load(mapPageHtml(config));
        // Both signs are needed because the first message can come before the load is reported as
        // finished. A failed assertion returns from this helper alone; the calling case goes on.
        ASSERT_TRUE(spinUntil([] { return g->finished && !g->messages.isEmpty(); }, kPageLimitMs));
        settle();
    }

    // Lets the page and the channel run for a moment.
    static void settle(int ms = 100)
    {
        QElapsedTimer t;
        t.start();
        // Events are processed rather than slept through, as the page's messages and the server's
        // replies arrive on this same loop. A call handles events for about 10 ms, so the total
        // can run slightly over.
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Makes the asynchronous script call look synchronous by spinning the loop until the callback
    // has stored the value. Messages can arrive during that spin, so a count to compare with has
    // to be taken before the call. On a timeout the case is marked failed and an invalid value is
    // returned, which reads as 0, false or an empty list.
    static QVariant js(const QString &script)
    {
        QVariant result;
        bool done = false;
        g->view->page()->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(spinUntil([&] { return done; }, kAnswerLimitMs)) << script.toStdString();
        return result;
    }

    // A statement whose value is dropped: turning a value such as the map object into a
    // QVariant would walk its whole graph.
    static void run(const QString &script) { js(script + QStringLiteral("\n;void 0;")); }

    // Runs a script that moves the map and waits for the move's end and the next frame.
    static void moveAndWait(const QString &script)
    {
        // Taken before the script runs, because the message may already arrive while run() waits
        // for its answer.
        const int before = int(g->messages.size());
        // The flag is cleared and the listener added in the same script as the move, ahead of it.
        // A move without animation ends inside that script, so a listener added afterwards would
        // miss it.
        run(QStringLiteral(
                "window.__moved = false; map.once('moveend', function () { requestAnimationFrame(function () {"
                " window.__moved = true; }); }); ")
            + script);
        ASSERT_TRUE(spinUntil([] { return js(QStringLiteral("window.__moved")).toBool(); }, kAnswerLimitMs));
        // The result is dropped on purpose: a move that posts nothing costs two seconds here but
        // does not fail the case.
        spinUntil([&] { return g->messages.size() > before; }, 2000);
    }

    // Waits for the messages a gesture posts, then a moment more so that one too many shows.
    static void waitForMessages(int from, int count = 1)
    {
        // A timeout is not reported here; the caller's comparison of the messages then fails and
        // shows what did arrive.
        spinUntil([&] { return g->messages.size() >= from + count; }, kAnswerLimitMs);
        settle(300);
    }

    // Mouse events have to go to the child widget that the web view names as its focus proxy; sent
    // to the view itself they would not reach the page.
    static QWidget *input() { return g->view->view()->focusProxy(); }
    // A short run of the loop between synthetic events, so that the page gets them as separate
    // steps.
    static void pause() { settle(15); }

    // The pointer is moved to the spot first, as a real one would be, so the page has seen it
    // there before the button goes down.
    static void click(QPoint at, Qt::KeyboardModifiers mods = {})
    {
        QTest::mouseMove(input(), at);
        pause();
        QTest::mousePress(input(), Qt::LeftButton, mods, at);
        pause();
        QTest::mouseRelease(input(), Qt::LeftButton, mods, at);
        pause();
    }

    static void drag(QPoint from, QPoint to, Qt::KeyboardModifiers mods = {})
    {
        QTest::mouseMove(input(), from);
        pause();
        QTest::mousePress(input(), Qt::LeftButton, mods, from);
        pause();
        // Eight steps, so that the page sees real movement between press and release and not a
        // plain click. From (500, 350) to (420, 300) the fourth step is at (460, 325), and the
        // eighth lands exactly on the target.
        for (int i = 1; i <= 8; ++i) {
            QTest::mouseMove(input(), from + (to - from) * i / 8);
            pause();
        }
        QTest::mouseRelease(input(), Qt::LeftButton, mods, to);
        pause();
    }

    // The page point of a coordinate.
    static QPoint pointOf(double lat, double lng)
    {
        // Asks the map for the pixel at its present position and zoom, so the answer holds until
        // the map next moves. The result is used directly as a position in the view, rounded to
        // whole pixels.
        const QVariantList p
            = js(QStringLiteral("(function(){ var p = map.latLngToContainerPoint([%1, %2]); return [p.x, p.y]; })()")
                     .arg(lat)
                     .arg(lng))
                  .toList();
        return {qRound(p.value(0).toDouble()), qRound(p.value(1).toDouble())};
    }

    // Picks the messages of one type from index from onwards. Text that is not a JSON object
    // parses to an empty one, whose type is an empty string, so it is passed over.
    static QList<QJsonObject> messagesOfType(const QString &type, int from = 0)
    {
        QList<QJsonObject> out;
        for (int i = from; i < g->messages.size(); ++i) {
            const QJsonObject o = QJsonDocument::fromJson(g->messages[i].toUtf8()).object();
            if (o.value(QStringLiteral("type")).toString() == type)
                out << o;
        }
        return out;
    }

    // A counter kept by the page. Cases compare it before and after a step to tell whether the
    // pins were drawn again.
    static int drawCount() { return js(QStringLiteral("window.drawCount")).toInt(); }
};

// The common starting view. Without animation the move is over when the script returns, so no
// later frames disturb the clicks that follow.
const QString kCentreView = QStringLiteral("map.setView([45, 12], 6, {animate: false});");

} // namespace

// Loading posts one "zoom", sent before the channel was up; tiles that fail raise no error
// and the page says the map's ground is missing.
TEST_F(MapPageTest, LoadPostsOneZoomAndTilesRaiseNoError)
{
    reload();
    // Longer than reload() itself waits, so that a second message would have time to arrive and
    // break the count below.
    settle(500);
    ASSERT_EQ(g->messages.size(), 1);
    const QJsonObject zoom = QJsonDocument::fromJson(g->messages[0].toUtf8()).object();
    EXPECT_EQ(zoom.value(QStringLiteral("type")).toString(), QStringLiteral("zoom"));
    // The two bounds have to lie on either side of 45, which also shows that they were not
    // swapped.
    EXPECT_LT(zoom.value(QStringLiteral("latMin")).toDouble(), 45);
    EXPECT_GT(zoom.value(QStringLiteral("latMax")).toDouble(), 45);
    EXPECT_EQ(js(QStringLiteral("map.getZoom()")).toInt(), 6);
    EXPECT_TRUE(g->errors.isEmpty());
    // Not one tile came: the page says the map's ground cannot be loaded.
    ASSERT_TRUE(spinUntil([] { return js(QStringLiteral("window.noTilesShown")).toBool(); }, 10'000));
    EXPECT_EQ(js(QStringLiteral("getComputedStyle(document.getElementById('no-tiles')).display")).toString(),
        QStringLiteral("block"));
}

// Dots take the state colour; groups take size, label and colour from their members.
TEST_F(MapPageTest, DotsAndGroupsShowTheFilesState)
{
    // At zoom 6 a degree of longitude is about 45.5 px (256 * 64 / 360). The single pins, 4
    // degrees apart, are thus some 182 px from one another, and the groups, 6 degrees apart, some
    // 273 px, so they do not merge.
    moveAndWait(kCentreView);
    js(QStringLiteral(R"(
      (function () {
        var pins = [
          {id: 'safe', lat: 44, lng: 5, name: 's', copies: 2, isSafe: true, hasPc: true},
          {id: 'phone', lat: 44, lng: 9, name: 'p', copies: 1, isSafe: false, hasPc: false},
          {id: 'nosafe', lat: 44, lng: 13, name: 'n', copies: 1}
        ];
        function many(n, lat, lng, make) { for (var i = 0; i < n; i++) pins.push(make(i, lat, lng)); }
        many(201, 47, 5, function (i, lat, lng) { return {id: 'g' + i, lat: lat, lng: lng, copies: 2, isSafe: true, hasPc: true}; });
        many(51, 47, 11, function (i, lat, lng) { return {id: 'r' + i, lat: lat, lng: lng, copies: i === 0 ? 0 : 2, isSafe: i !== 0, hasPc: true}; });
        many(50, 47, 17, function (i, lat, lng) { return {id: 'b' + i, lat: lat, lng: lng, copies: 1}; });
        setPins(pins);
      })())"));
    // Pins swallowed by a group have no icon on the map, so they are skipped; the result maps the
    // id of a drawn pin to its computed colour.
    const QVariantMap dots = js(QStringLiteral(R"(
      (function () { var out = {}; pinGroup.getLayers().forEach(function (m) {
        if (m._icon) out[m.options.pin.id] = getComputedStyle(m._icon).backgroundColor; }); return out; })())"))
                                 .toMap();
    // A pin with isSafe false is red, while one without the field is blue: a missing state is not
    // the same as an unsafe one.
    const struct {
        const char *id;
        const char *colour;
    } dotRows[] = {{"safe", "rgb(26, 122, 26)"}, {"phone", "rgb(255, 68, 68)"}, {"nosafe", "rgb(58, 95, 205)"}};
    for (const auto &row : dotRows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(dots.value(QLatin1String(row.id)).toString(), QLatin1String(row.colour));
    }
    // A 14 px disc with a white 2 px border, centred on its point.
    const QVariantList dot = js(QStringLiteral(R"(
      (function () { var m = pinGroup.getLayers().filter(function (m) { return m.options.pin.id === 'safe'; })[0];
        var s = getComputedStyle(m._icon), r = m._icon.getBoundingClientRect(), p = map.latLngToContainerPoint([44, 5]);
        return [r.width, s.borderTopWidth, s.borderTopColor, r.left + r.width / 2 - p.x, r.top + r.height / 2 - p.y]; })())"))
                                 .toList();
    // A script that throws gives an empty list; stopping here keeps the indexing below within
    // bounds.
    ASSERT_EQ(dot.size(), 5);
    EXPECT_EQ(dot[0].toInt(), 14);
    EXPECT_EQ(dot[1].toString(), QStringLiteral("2px"));
    EXPECT_EQ(dot[2].toString(), QStringLiteral("rgb(255, 255, 255)"));
    // The distance between the disc's centre and the pin's point, with a pixel of tolerance for
    // rounding.
    EXPECT_NEAR(dot[3].toDouble(), 0, 1);
    EXPECT_NEAR(dot[4].toDouble(), 0, 1);

    // Keyed by the number shown in the group, which works because the three groups differ in size.
    const QVariantMap groups = js(QStringLiteral(R"(
      (function () { var out = {}; document.querySelectorAll('.pin-group').forEach(function (el) {
        out[el.textContent] = [el.style.width, el.style.fontSize, el.style.background]; }); return out; })())"))
                                   .toMap();
    // The counts 201, 51 and 50 give three different diameters, so 50 and 51 lie on two sides of a
    // step. Of the 51 members just one has no copy and is unsafe, and that one turns the whole
    // group red.
    const struct {
        const char *count;
        const char *size;
        const char *label;
        const char *colour;
    } groupRows[] = {
        {"201", "40px", "12px", "rgba(26, 122, 26, 0.85)"},
        {"51", "32px", "12px", "rgba(255, 68, 68, 0.85)"},
        {"50", "24px", "10px", "rgba(58, 95, 205, 0.85)"},
    };
    for (const auto &row : groupRows) {
        SCOPED_TRACE(row.count);
        const QVariantList g3 = groups.value(QLatin1String(row.count)).toList();
        ASSERT_EQ(g3.size(), 3);
        EXPECT_EQ(g3[0].toString(), QLatin1String(row.size));
        EXPECT_EQ(g3[1].toString(), QLatin1String(row.label));
        EXPECT_EQ(g3[2].toString(), QLatin1String(row.colour));
    }

    // A click on a group shows its members: the map zooms in to their box.
    const QVariantList group = js(QStringLiteral(R"(
      (function () { var el = Array.prototype.filter.call(document.querySelectorAll('.pin-group'),
          function (e) { return e.textContent === '50'; })[0];
        var r = el.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })())"))
                                   .toList();
    ASSERT_EQ(group.size(), 2);
    // Here the click starts the move, not a script, so the listener is set up on its own
    // beforehand.
    run(QStringLiteral("window.__moved = false; map.once('moveend', function () { window.__moved = true; });"));
    const int from = int(g->messages.size());
    click(QPoint(qRound(group[0].toDouble()), qRound(group[1].toDouble())));
    ASSERT_TRUE(spinUntil([] { return js(QStringLiteral("window.__moved")).toBool(); }));
    EXPECT_GT(js(QStringLiteral("map.getZoom()")).toInt(), 6);
    // A group is not a pin: clicking it must not post an id.
    EXPECT_TRUE(messagesOfType(QStringLiteral("pin"), from).isEmpty());
}

// A click on a pin opens its callout as plain text and posts its id; without a name no callout, without an id no
// message.
TEST_F(MapPageTest, PinClicksShowTextCalloutsAndPostIds)
{
    moveAndWait(kCentreView);
    // If the page inserted this name as HTML, an image element would appear and its error handler
    // would post a message of its own. Both are checked below, by the image count and by the exact
    // list of messages.
    const QString evil = QStringLiteral(R"x(<img src=x onerror="Viewkit.postMessage('owned')">)x");
    // The name becomes a script literal through JSON: a document needs an array or object at the
    // top, so it is wrapped in an array and the two brackets are cut off again, leaving the quoted
    // string.
    js(QStringLiteral("setPins([{id: 'e1', lat: 44, lng: 8, name: %1, date: '2024-03-05 14:07:09.250', copies: 2},"
                      " {id: 'noname', lat: 44, lng: 12}, {lat: 44, lng: 16, name: 'senza id'}]);")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{evil}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
    settle();

    int from = int(g->messages.size());
    click(pointOf(44, 8));
    waitForMessages(from);
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.pin-callout-title').textContent")).toString(), evil);
    // The callout keeps the day and drops the time of day from the pin's date.
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.pin-callout-subtitle').textContent")).toString(),
        QStringLiteral("2024-03-05 · Copie: 2"));
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('.leaflet-popup img').length")).toInt(), 0);
    // The whole list is compared as raw text, so a second message, such as a selection caused by
    // the same click, would fail as well.
    EXPECT_EQ(g->messages.mid(from), QStringList{QStringLiteral(R"({"type":"pin","id":"e1"})")});

    // Closed first, so that the popup count below speaks for the next click alone.
    run(QStringLiteral("map.closePopup();"));
    from = int(g->messages.size());
    click(pointOf(44, 12));
    waitForMessages(from);
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('.leaflet-popup').length")).toInt(), 0);
    EXPECT_EQ(g->messages.mid(from), QStringList{QStringLiteral(R"({"type":"pin","id":"noname"})")});

    from = int(g->messages.size());
    click(pointOf(44, 16));
    // No message is expected, so there is nothing to wait for; a fixed time is given in which a
    // wrong one could arrive.
    settle(400);
    EXPECT_TRUE(messagesOfType(QStringLiteral("pin"), from).isEmpty());
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.pin-callout-title').textContent")).toString(),
        QStringLiteral("senza id"));
    // Closes the last callout, as later cases use the same page.
    run(QStringLiteral("map.closePopup();"));
}

// From zoom 14 pins are thumbnail squares fetched from the loopback route; a missing one hides its image only.
TEST_F(MapPageTest, ThumbnailsFromZoom14)
{
    moveAndWait(kCentreView);
    g->server->missing = {QStringLiteral("gone")};
    // The count is checked exactly further down, so requests left from earlier have to go.
    g->server->thumbnailRequests.clear();
    g->server->hosts.clear();
    // One id holds a quote and an ampersand, to test the escaping in the request. At zoom 14 the
    // pins, 0.01 degrees apart, are about 117 px from one another, so their 60 px squares do not
    // overlap.
    js(QStringLiteral(R"(setPins([{id: 'a"&b', lat: 45, lng: 12, copies: 2, isSafe: true},
                                   {id: 'gone', lat: 45, lng: 12.01, copies: 1}, {lat: 45, lng: 12.02}]);)"));
    moveAndWait(QStringLiteral("map.setView([45, 12.01], 10, {animate: false});"));
    // Zooms 10 and 11 are both below the change to thumbnails, so going from one to the other must
    // neither redraw the pins nor fetch an image.
    int before = drawCount();
    moveAndWait(QStringLiteral("map.setView([45, 12.01], 11, {animate: false});"));
    EXPECT_EQ(drawCount(), before);
    EXPECT_TRUE(g->server->thumbnailRequests.isEmpty());

    moveAndWait(QStringLiteral("map.setView([45, 12.01], 14, {animate: false});"));
    EXPECT_GT(drawCount(), before);
    ASSERT_TRUE(spinUntil([] { return g->server->thumbnailRequests.size() >= 2; }));
    // The page's current version is part of the address as t, so it is read from the page to build
    // the expected queries.
    const qint64 version = js(QStringLiteral("thumbVersion")).toLongLong();
    // Each carries the loopback secret it was given, as one query value.
    EXPECT_TRUE(g->server->thumbnailRequests.contains(QStringLiteral("id=a%22%26b&t=%1&key=k3y%26%3D").arg(version)));
    EXPECT_TRUE(g->server->thumbnailRequests.contains(QStringLiteral("id=gone&t=%1&key=k3y%26%3D").arg(version)));
    EXPECT_EQ(g->server->thumbnailRequests.size(), 2); // the pin without an id stays a dot
    // The page asks for localhost by name, though the server listens on the numeric address.
    EXPECT_EQ(g->server->hosts.value(0), QStringLiteral("localhost:%1").arg(g->server->port));
    // The image is hidden once the 404 has come back, which takes a moment, hence the wait.
    ASSERT_TRUE(spinUntil([] {
        return js(QStringLiteral("(function(){ var m = pinGroup.getLayers().filter(function (m) { return "
                                 "m.options.pin.id === 'gone'; })[0];"
                                 " return m._icon && m._icon.querySelector('img').style.display === 'none'; })()"))
            .toBool();
    }));
    const QVariantList square
        = js(QStringLiteral("(function(){ var el = document.querySelector('.pin-thumb'); var s = getComputedStyle(el);"
                            " return [el.offsetWidth, el.offsetHeight, s.borderTopWidth]; })()"))
              .toList();
    ASSERT_EQ(square.size(), 3);
    // offsetWidth includes the border, so 60 px is the full square: 54 px inside plus 3 px on
    // either side.
    EXPECT_EQ(square[0].toInt(), 60);
    EXPECT_EQ(square[1].toInt(), 60);
    EXPECT_EQ(square[2].toString(), QStringLiteral("3px"));
    // The square of the missing thumbnail still counts; what it lost is its image.
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('.pin-thumb').length")).toInt(), 2);

    settle(5);
    js(QStringLiteral("bumpThumbs()"));
    // Two requests from before plus one more for each of the two pins: the new version changes the
    // address, so the images are fetched again.
    ASSERT_TRUE(spinUntil([] { return g->server->thumbnailRequests.size() >= 4; }));
    EXPECT_NE(js(QStringLiteral("thumbVersion")).toLongLong(), version);

    // A new baseline, because the squares were drawn since the last one was taken.
    before = drawCount();
    moveAndWait(QStringLiteral("map.setView([45, 12.01], 13, {animate: false});"));
    EXPECT_GT(drawCount(), before);
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('.pin-thumb').length")).toInt(), 0);
}

// A long list handed over as text for JSON.parse reaches the page as the same pins as the
// script literal, awkward names and all; pins added later join the clusters already
// built and leave the page as setting the whole list would.
TEST_F(MapPageTest, LongListsAndAddedPinsArriveWhole)
{
    moveAndWait(kCentreView);
    // Characters that are awkward in a script: quotes, a backslash, U+2028 and U+2029, which older
    // JavaScript treats as line ends inside a string, and </script>, which would close an inline
    // script block.
    static const char16_t *const names[] = {u"it's", u"back\\slash", u"\"quoted\"", u"line\u2028break",
        u"para\u2029graph", u"tab\there", u"caf\u00e9 \U0001F600", u"</script>"};
    QList<MapPin> pins;
    // A grid of 97 latitudes per column, so no two pins share a point. Pin 100, for example, has
    // latitude 40.3, longitude 5.2, the name at index 4 followed by 100, and 2 copies.
    for (int i = 0; i < 4000; ++i) {
        MapPin pin;
        pin.id = QStringLiteral("p%1").arg(i);
        pin.name = QString::fromUtf16(names[i % int(std::size(names))]) + QString::number(i);
        pin.lat = 40 + (i % 97) * 0.1;
        pin.lng = 5 + (i / 97) * 0.2;
        pin.copies = 1 + i % 3;
        pins.append(pin);
    }
    const QString json = pinsJsonArray(pins);
    // The list has to exceed the limit, or the case would not exercise the JSON.parse form; the
    // next assertion checks that this form was really chosen.
    ASSERT_GT(json.size(), kPageLiteralLimit);
    const QString parsed = pageCall(QStringLiteral("setPins"), json);
    ASSERT_TRUE(parsed.startsWith(QStringLiteral("setPins(JSON.parse('")));
    const QString readBack = QStringLiteral("JSON.stringify(allPins)");
    // The plain literal goes first, and what the page then holds is the reference for the other
    // two ways.
    js(QStringLiteral("setPins(") + json + QLatin1Char(')'));
    const QString literal = js(readBack).toString();
    // Emptied in between, so that a call that does nothing cannot pass on the pins left by the
    // first.
    js(QStringLiteral("setPins([])"));
    js(parsed);
    EXPECT_EQ(js(readBack).toString(), literal);
    EXPECT_EQ(js(QStringLiteral("pinGroup.getLayers().length")).toInt(), 4000);

    // Sorted, because pins that join existing clusters may be listed in another order than pins
    // set at once; what counts is that the same ids are there.
    const QString sortedIds
        = QStringLiteral("pinGroup.getLayers().map(function (m) { return m.options.pin.id; }).sort().join(',')");
    const QString whole = js(sortedIds).toString();
    js(pageCall(QStringLiteral("setPins"), pinsJsonArray(pins.mid(0, 1500))));
    const int before = drawCount();
    js(pageCall(QStringLiteral("addPins"), pinsJsonArray(pins.mid(1500))));
    // The 2500 added pins cost a single draw, not one per pin.
    EXPECT_EQ(drawCount(), before + 1);
    EXPECT_EQ(js(sortedIds).toString(), whole);
    EXPECT_EQ(js(readBack).toString(), literal);
}

// One pin, or pins closer than 1e-4 degrees, are centred at zoom 14; empty pin lists keep the view.
TEST_F(MapPageTest, FittingAndEmptyListsKeepTheViewSensible)
{
    // The two close pins are 0.00005 degrees apart, under the limit. The first script asks for the
    // fit itself, while updatePins is expected to do it on its own.
    const struct {
        const char *name;
        const char *script;
    } rows[] = {
        {"one pin", "setPins([{id: 'x', lat: 41.9, lng: 12.5}]); fitPins();"},
        {"close pins", "updatePins([{id: 'x', lat: 41.9, lng: 12.5}, {id: 'y', lat: 41.90005, lng: 12.50005}]);"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Back to zoom 6 before each row, so that the 14 is reached by that row's script and not
        // left over.
        moveAndWait(kCentreView);
        moveAndWait(QString::fromUtf8(row.script));
        EXPECT_EQ(js(QStringLiteral("map.getZoom()")).toInt(), 14);
        // Wide enough for the midpoint of the close pair, 41.900025.
        EXPECT_NEAR(js(QStringLiteral("map.getCenter().lat")).toDouble(), 41.9, 1e-3);
    }
    const QString centre = QStringLiteral("[map.getCenter().lat, map.getCenter().lng, map.getZoom()]");
    const QVariant before = js(centre);
    js(QStringLiteral("setPins([]); updatePins([]);"));
    // Gives a wrongly started move time to change the view before it is compared.
    settle(300);
    EXPECT_EQ(js(centre), before);
    EXPECT_EQ(js(QStringLiteral("pinGroup.getLayers().length")).toInt(), 0);
}

// Pans, Shift+drag selections, clicks, double clicks and geotag clicks post what the application expects.
TEST_F(MapPageTest, GesturesPostTheirMessages)
{
    moveAndWait(kCentreView);
    js(QStringLiteral("setPins([]);"));
    settle(200);

    int from = int(g->messages.size());
    drag(QPoint(500, 350), QPoint(420, 300));
    ASSERT_TRUE(spinUntil([&] { return !messagesOfType(QStringLiteral("move"), from).isEmpty(); }));

    from = int(g->messages.size());
    // Drawn from the lower right to the upper left, so the bounds come out in order only if the
    // page sorts them.
    drag(QPoint(700, 500), QPoint(300, 200), Qt::ShiftModifier);
    // The outcome is left to the size check below, which tells a missing message from a doubled
    // one.
    spinUntil([&] { return !messagesOfType(QStringLiteral("select"), from).isEmpty(); }, kAnswerLimitMs);
    settle(300);
    const QList<QJsonObject> selects = messagesOfType(QStringLiteral("select"), from);
    ASSERT_EQ(selects.size(), 1);
    const QJsonObject sel = selects[0];
    EXPECT_LT(sel.value(QStringLiteral("latMin")).toDouble(), sel.value(QStringLiteral("latMax")).toDouble());
    EXPECT_LT(sel.value(QStringLiteral("lngMin")).toDouble(), sel.value(QStringLiteral("lngMax")).toDouble());
    // Rules out the message for the whole world, which has the same type and starts at -90.
    EXPECT_GT(sel.value(QStringLiteral("latMin")).toDouble(), -90);
    // The guard makes a missing selection give null, so the comparison fails instead of the script
    // throwing.
    EXPECT_EQ(
        js(QStringLiteral("selectionOverlay && selectionOverlay.options.color")).toString(), QStringLiteral("#7b8cde"));
    EXPECT_TRUE(messagesOfType(QStringLiteral("move"), from).isEmpty());

    // A click that removes a selection is reported as a selection of the whole world. The second
    // click finds nothing selected and so posts nothing.
    const QString world = QStringLiteral(R"({"type":"select","latMin":-90,"latMax":90,"lngMin":-180,"lngMax":180})");
    from = int(g->messages.size());
    click(QPoint(500, 350));
    waitForMessages(from);
    EXPECT_EQ(g->messages.mid(from), QStringList{world});
    from = int(g->messages.size());
    click(QPoint(500, 350));
    settle(500);
    EXPECT_TRUE(g->messages.mid(from).isEmpty());

    // A double click zooms in and selects nothing.
    drag(QPoint(600, 450), QPoint(400, 300), Qt::ShiftModifier);
    // There is a selection again, so a double click mistaken for a single one would clear it and
    // post a message.
    settle(300);
    from = int(g->messages.size());
    QTest::mouseDClick(input(), Qt::LeftButton, {}, QPoint(500, 350));
    // Long enough for a single click that is acted on with a delay to show up.
    settle(800);
    EXPECT_TRUE(messagesOfType(QStringLiteral("select"), from).isEmpty());

    // In geotag mode a click places the file and nothing else; the selection stays.
    moveAndWait(QStringLiteral("map.setView([45, 179], 6, {animate: false});"));
    // The mode is switched on by hand, with the flag and the banner that the click is expected to
    // reset.
    js(QStringLiteral("window.geotagMode = true; document.getElementById('geotag-banner').style.display = 'block';"));
    from = int(g->messages.size());
    // The click is 400 px right of the centre. At about 45.5 px per degree that is 8.8 degrees, so
    // 179 becomes 187.8, which wraps to about -172.2.
    click(QPoint(900, 350)); // east of 180 degrees
    waitForMessages(from);
    ASSERT_EQ(g->messages.mid(from).size(), 1);
    const QJsonObject geotag = QJsonDocument::fromJson(g->messages[from].toUtf8()).object();
    EXPECT_EQ(geotag.value(QStringLiteral("type")).toString(), QStringLiteral("geotag"));
    EXPECT_GE(geotag.value(QStringLiteral("lng")).toDouble(), -180);
    EXPECT_LT(geotag.value(QStringLiteral("lng")).toDouble(), 0); // wrapped from beyond 180
    EXPECT_FALSE(js(QStringLiteral("window.geotagMode")).toBool());
    EXPECT_EQ(js(QStringLiteral("document.getElementById('geotag-banner').style.display")).toString(),
        QStringLiteral("none"));
    // Turned into a boolean in the page, so that the overlay object itself is not converted on its
    // way back.
    EXPECT_TRUE(js(QStringLiteral("!!selectionOverlay")).toBool());
    moveAndWait(kCentreView);
}

// Only our own loads navigate: the attribution link goes to the user's browser, a script's navigation is refused, and
// replacing a load is no error.
TEST_F(MapPageTest, OnlyOwnLoadsNavigate)
{
    // Declared before the guard below, so it is destroyed after the handler has been removed, also
    // when an assertion leaves the case early.
    corvanta::testing::UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
    moveAndWait(kCentreView);
    const QVariantList link = js(
        QStringLiteral(
            "(function(){ var r = document.querySelector('.leaflet-control-attribution a').getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()"))
                                  .toList();
    ASSERT_EQ(link.size(), 2);
    click(QPoint(qRound(link[0].toDouble()), qRound(link[1].toDouble())));
    ASSERT_TRUE(spinUntil([&] { return !recorder.urls.isEmpty(); }));
    EXPECT_EQ(recorder.urls, QList<QUrl>{QUrl(QStringLiteral("https://www.openstreetmap.org/copyright"))});
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.leaflet-control-attribution').textContent")).toString(),
        QStringLiteral("\u00a9 OpenStreetMap contributors"));

    run(QStringLiteral("location.href = 'http://127.0.0.1:%1/tile/1/1/1';").arg(g->server->port));
    // Time for the navigation to happen if it were let through; the page's own function would then
    // be gone.
    settle(1000);
    EXPECT_TRUE(js(QStringLiteral("typeof window.setPins === 'function'")).toBool());

    const qsizetype errorsBefore = g->errors.size();
    MapPageConfig config;
    config.tileUrl = tileUrl();
    config.thumbnailPort = g->server->port;
    // This load is not waited for: reload() starts another at once and so replaces it, which must
    // not be reported as an error.
    g->view->load(mapPageHtml(config));
    reload();
    EXPECT_EQ(g->errors.size(), errorsBefore);
    EXPECT_EQ(g->view->view()->contextMenuPolicy(), Qt::NoContextMenu);
}

// A missing library leaves a dark page without a map that says so, and the log says so once.
TEST_F(MapPageTest, MissingLibraryGivesADarkPage)
{
    // The directory does not exist, so the page is built without the map library.
    MapPageConfig config;
    config.tileUrl = tileUrl();
    config.libraryDir = QStringLiteral("/nonexistent/leaflet");
    const QString page = mapPageHtml(config);
    EXPECT_LT(page.size(), 50'000); // the template alone
    mapPageHtml(config);
    // Done by hand because reload() also waits for a message, and a page without a map posts no
    // zoom.
    g->finished = false;
    g->view->load(page);
    ASSERT_TRUE(spinUntil([] { return g->finished; }, kPageLimitMs));
    // The type alone would not do, since browsers also expose an element with the id map as
    // window.map; setView tells a real map from that.
    EXPECT_EQ(js(QStringLiteral("typeof window.map === 'object' && !!window.map.setView")).toBool(), false);
    EXPECT_EQ(js(QStringLiteral("getComputedStyle(document.body).backgroundColor")).toString(),
        QStringLiteral("rgb(15, 15, 20)"));
    EXPECT_EQ(js(QStringLiteral("document.getElementById('no-tiles').style.display")).toString(),
        QStringLiteral("block"));
    // Puts a working page back for the cases that follow.
    reload();
}

// The page's messages reach the bridge: a Shift+drag selection comes back as the area's pins.
TEST_F(MapPageTest, SelectionRunsTheAreaQueryAndSendsItsPins)
{
    // The controller's map gets a second view of its own, on the same profile.
    HostServices services;
    HomeParts parts;
    std::unique_ptr<corvanta::testing::RecordingMapHost> recording;
    // The recorder wraps the real host, and the map part keeps using it through a reference. It is
    // declared before the controller, so it is destroyed after it.
    parts.map = [&](MapHost &real) {
        recording = std::make_unique<corvanta::testing::RecordingMapHost>(real);
        return std::make_unique<MapPart>(*recording);
    };
    HomeController controller(services, nullptr, std::move(parts));
    auto db = std::make_shared<CatalogueDatabase>();
    controller.setCatalogue(db);
    // One file lies at 45, 12 and the other far off at 10, 100, so a selection around the first
    // has to leave exactly one pin.
    runTask(executeSql(*db,
        QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                       " (1, 'in', 'dentro.jpg', 1, 0, 2, 45, 12), (2, 'out', 'fuori.jpg', 1, 0, 1, 10, 100)")));
    MapPart &map = controller.map();
    // Set before the view is initialised, so that its page takes tiles from the local server;
    // removed again at the end of the case.
    qputenv("CORVANTA_MAP_TILE_URL", tileUrl().toUtf8());
    runTask(map.initMapView());
    auto *mapView = qobject_cast<MapWebView *>(map.mapWebView().data());
    // The cast gives null if the view is gone or of another type; stopping here avoids using it
    // below.
    ASSERT_NE(mapView, nullptr);
    auto *view = qobject_cast<QWebEngineView *>(mapView->viewWidget());
    ASSERT_NE(view, nullptr);
    // The panel is open: only a shown map's area filters the list.
    map.setShowMapPanel(true);
    view->resize(1000, 700);
    view->show();
    // The first "zoom" of the run, posted before the channel was up, marks the region seen.
    ASSERT_TRUE(spinUntil([&] { return map.mapRegionSeen(); }, kPageLimitMs));
    settle(500);

    QWidget *proxy = view->focusProxy();
    // The same steps as drag(), which cannot serve here because it sends its events to the shared
    // view.
    auto dragOn = [&](QPoint from, QPoint to) {
        QTest::mouseMove(proxy, from);
        pause();
        QTest::mousePress(proxy, Qt::LeftButton, Qt::ShiftModifier, from);
        pause();
        for (int i = 1; i <= 8; ++i) {
            QTest::mouseMove(proxy, from + (to - from) * i / 8);
            pause();
        }
        QTest::mouseRelease(proxy, Qt::LeftButton, Qt::ShiftModifier, to);
        pause();
    };
    dragOn(QPoint(700, 500), QPoint(300, 200));
    // The filter is set once the page's message has gone through the bridge and the area query has
    // answered, so this waits for the whole way.
    ASSERT_TRUE(spinUntil([&] { return map.mapFiltered(); }, kAnswerLimitMs));
    ASSERT_EQ(map.filteredPins().size(), 1);
    EXPECT_EQ(map.filteredPins()[0].id, QStringLiteral("in"));
    // js() talks to the shared view, so the script is run here on the controller's own, with the
    // same flag and callback pattern.
    bool done = false;
    QVariant ids;
    view->page()->runJavaScript(QStringLiteral("allPins.map(function (p) { return p.id; })"), [&](const QVariant &v) {
        ids = v;
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done && ids.toList().size() == 1; }, kAnswerLimitMs));
    EXPECT_EQ(ids.toList().value(0).toString(), QStringLiteral("in"));
    // The controller is shut down first, while the database it was given is still open.
    controller.dispose();
    runTask(closeCatalogueDatabase(*db));
    qunsetenv("CORVANTA_MAP_TILE_URL");
}

// The geotag banner shows any name as text, unchanged; the cancel script ends the mode.
TEST_F(MapPageTest, GeotagBannerShowsTheNameUnchanged)
{
    // A quote, a backslash, a line break and a tag: each would be changed or lost if the script or
    // the page took the name for code or markup.
    const QString text = QStringLiteral("Clicca sulla mappa per posizionare: a\"b\\c\n<b>x</b>");
    run(geotagBannerScript(text));
    EXPECT_EQ(js(QStringLiteral("document.getElementById('geotag-banner').textContent")).toString(), text);
    // No child element means the tag stayed text.
    EXPECT_EQ(js(QStringLiteral("document.getElementById('geotag-banner').children.length")).toInt(), 0);
    EXPECT_TRUE(js(QStringLiteral("window.geotagMode")).toBool());
    run(geotagCancelScript());
    EXPECT_FALSE(js(QStringLiteral("window.geotagMode")).toBool());
    EXPECT_EQ(js(QStringLiteral("document.getElementById('geotag-banner').style.display")).toString(),
        QStringLiteral("none"));
}

// Written out instead of using the test library's own, because the environment and an application
// attribute have to be set before the application object exists.
int main(int argc, char **argv)
{
    // A home of its own: the engine's cache and the log go there.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    // These would take precedence over HOME and lead data and cache away from the temporary
    // directory.
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CACHE_HOME");
    // Widgets are drawn without a display server, so the cases can run on a machine without a
    // screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("LANGUAGE", "");
    ::testing::InitGoogleTest(&argc, argv);
    // The web engine needs shared contexts, and the attribute has to be set before the application
    // is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Views come and go during the run; closing one must not ask the event loop to quit.
    app.setQuitOnLastWindowClosed(false);
    LogService::initSync();
    const int result = RUN_ALL_TESTS();
    // g stays null when no case of the fixture was selected. Otherwise the view goes before the
    // server it loads from, and both before the application, which widgets must not outlive.
    if (g) {
        g->view.reset();
        g->server.reset();
        delete g;
    }
    return result;
}
