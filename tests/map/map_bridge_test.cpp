// The bridge between the map page and the application, over a fake web view, a real
// catalogue and a manual clock.
#include <QFile>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "kit/run_task.h"
#include "map/map_part.h"
#include "map/map_web_view.h"
#include "map/recording_map_host.h"
#include "shell/shell_fakes.h"
#include "volumes/volumes_part.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Records what the bridge asks of the view; the test plays the page's side.
class FakeMapWebView final : public MapWebView {
public:
    QStringList loads;
    QStringList scripts;
    void load(const QString &html) override { loads << html; }
    void run(const QString &script) override { scripts << script; }
};

class MapBridgeTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        qputenv("CORVANTA_MAP_TILE_URL", "http://127.0.0.1:9/{z}/{x}/{y}.png");
        setMapWebViewFactory([this] {
            auto view = std::make_unique<FakeMapWebView>();
            fakeView = view.get();
            return view;
        });
        HomeParts parts;
        parts.map = [this](MapHost &real) {
            recording = std::make_unique<RecordingMapHost>(real);
            host = recording.get();
            return std::make_unique<MapPart>(*recording);
        };
        HomeController &c = make(std::move(parts));
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
    }
    void TearDown() override
    {
        // Timers still pending at the end find the screen gone.
        if (host)
            host->exists = false;
        setMapWebViewFactory(nullptr);
        qunsetenv("CORVANTA_MAP_TILE_URL");
        if (db)
            runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
    }

    MapPart &map() { return controller->map(); }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    void initView()
    {
        runTask(map().initMapView());
        clock.runDue();
        ASSERT_NE(fakeView, nullptr);
    }
    // The page's side: one posted text, handled to its end.
    void post(const QString &text) { runTask(map().handleMapMessage(text)); }
    static QString area(const char *type, double latMin, double latMax, double lngMin, double lngMax)
    {
        return QStringLiteral(R"({"type":"%1","latMin":%2,"latMax":%3,"lngMin":%4,"lngMax":%5})")
            .arg(QLatin1String(type))
            .arg(latMin)
            .arg(latMax)
            .arg(lngMin)
            .arg(lngMax);
    }
    int countLog(const QString &prefix) const
    {
        int n = 0;
        for (const QString &line : logMessages())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    bool waitForLog(const QString &prefix, int count = 1)
    {
        return spinUntil([&] { return countLog(prefix) >= count; });
    }
    // Photos around Rome and Milan, a video in Rome, a document in Rome (never in an area).
    void fillPins()
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, is_backup) VALUES (2, 'Foto', '', 0)"));
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                            " (1, 'rome1', 'colosseo.jpg', 10, 0, 3000, 41.89, 12.49),"
                            " (2, 'rome2', 'fori.mp4', 20, 1, 2000, 41.90, 12.48),"
                            " (3, 'milan', 'duomo.jpg', 30, 0, 1000, 45.46, 9.19),"
                            " (4, 'romedoc', 'biglietto.pdf', 40, 3, 500, 41.89, 12.49)"));
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                            " (1, 'f', 'colosseo.jpg', 1, 2), (2, 'f', 'fori.mp4', 1, 2),"
                            " (3, 'f', 'duomo.jpg', 1, 2), (4, 'f', 'biglietto.pdf', 1, 2)"));
    }
    QStringList scriptsStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const QString &s : fakeView->scripts)
            if (s.startsWith(prefix))
                out << s;
        return out;
    }

    std::shared_ptr<CatalogueDatabase> db;
    FakeMapWebView *fakeView = nullptr;
    std::unique_ptr<RecordingMapHost> recording;
    RecordingMapHost *host = nullptr;
};

const QString kFilterLine = QStringLiteral("[applyFilter] setPins ");

} // namespace

// The start-up sequence creates the view and loads the page, once more after the next frame.
TEST_F(MapBridgeTest, StartUpInitialisesTheMap)
{
    controller->start();
    // The steps before the map read the catalogue on its worker, so the start-up's
    // zero-length pauses are only due once those answers are in.
    ASSERT_TRUE(spinUntil([&] {
        clock.runDue();
        return controller->map().mapInitialized();
    }));
    ASSERT_NE(fakeView, nullptr);
    clock.runDue();
    EXPECT_EQ(fakeView->loads.size(), 2);
    EXPECT_EQ(countLog(QStringLiteral("Inizializzazione mappa...")), 1);
}

// A script before the view exists is dropped; the start loads the page twice, with the tile template of the
// environment.
TEST_F(MapBridgeTest, InitLoadsThePageTwiceAndDropsEarlierScripts)
{
    map().runMapScript(QStringLiteral("fitPins()"));
    runTask(map().initMapView());
    ASSERT_NE(fakeView, nullptr);
    EXPECT_TRUE(fakeView->scripts.isEmpty());
    EXPECT_EQ(fakeView->loads.size(), 1);
    clock.runDue();
    ASSERT_EQ(fakeView->loads.size(), 2);
    EXPECT_TRUE(fakeView->loads[1].contains(QStringLiteral(R"(var TILE_URL = "http://127.0.0.1:9/{z}/{x}/{y}.png";)")));
    EXPECT_TRUE(fakeView->loads[1].contains(QStringLiteral("var THUMB_PORT = 54324;")));
    EXPECT_EQ(countLog(QStringLiteral("Inizializzazione mappa...")), 1);
    EXPECT_EQ(map().mapWebView().data(), fakeView);
}

// Without the environment variable the stored setting names the tiles; without either, the default.
TEST_F(MapBridgeTest, TileTemplateComesFromTheSettingThenTheDefault)
{
    qunsetenv("CORVANTA_MAP_TILE_URL");
    runTask(settingsSet(
        *db, settingsKey::mapTileUrl, QStringLiteral("http://127.0.0.1:8/t/{z}/{x}/{y}"), settingsKey::localDevice));
    runTask(map().initMapView());
    EXPECT_EQ(map().mapPageConfig().tileUrl, QStringLiteral("http://127.0.0.1:8/t/{z}/{x}/{y}"));
    runTask(settingsDelete(*db, settingsKey::mapTileUrl));
    runTask(map().initMapView());
    EXPECT_EQ(map().mapPageConfig().tileUrl, QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png"));
}

// The run's first "zoom" only marks the region as seen; after a reload the page's first "zoom" filters.
TEST_F(MapBridgeTest, FirstZoomOfTheRunFiltersNothingLaterReloadsDo)
{
    fillPins();
    initView();
    post(area("zoom", 40, 43, 11, 14));
    clock.advance(5000);
    EXPECT_TRUE(map().mapRegionSeen());
    EXPECT_EQ(countLog(kFilterLine), 0);

    emit fakeView->error(-105, QStringLiteral("net::ERR_NAME_NOT_RESOLVED"));
    post(area("zoom", 40, 43, 11, 14));
    clock.advance(800);
    ASSERT_TRUE(waitForLog(kFilterLine));
    EXPECT_EQ(countLog(QStringLiteral("[applyFilter] setPins 2 pin → mappa")), 1);
}

// A burst of pans runs one area query 800 ms after the last; clearing the selection applies at once.
TEST_F(MapBridgeTest, MovesAreDebouncedAndSelectionsApplyAtOnce)
{
    fillPins();
    initView();
    post(area("zoom", -80, 80, -170, 170)); // the run's first region change
    for (int i = 0; i < 10; ++i) {
        post(area("move", 40, 43, 11, 14));
        clock.advance(100);
    }
    clock.advance(699); // 799 ms after the last
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(countLog(kFilterLine), 0);
    clock.advance(1);
    ASSERT_TRUE(waitForLog(kFilterLine));
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(countLog(kFilterLine), 1);
    EXPECT_TRUE(map().mapFiltered());
    ASSERT_EQ(map().filteredPins().size(), 2);
    EXPECT_EQ(map().filteredPins()[0].id, QStringLiteral("rome1")); // newest first, no document
    EXPECT_EQ(map().areaLatMin(), 40);
    const QStringList sent = scriptsStartingWith(QStringLiteral("setPins("));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].contains(QStringLiteral(R"("id":"rome1")")));
    EXPECT_FALSE(sent[0].contains(QStringLiteral("milan")));

    post(QStringLiteral(R"({"type":"select","latMin":-90,"latMax":90,"lngMin":-180,"lngMax":180})"));
    ASSERT_TRUE(waitForLog(kFilterLine, 2));
    EXPECT_EQ(countLog(QStringLiteral("[applyFilter] setPins 3 pin → mappa")), 1);
    EXPECT_FALSE(map().mapFiltered());
    EXPECT_EQ(map().filteredPins().size(), 3);
}

// The area query's pins carry stored paths; the visible-area run finds each file on its
// mounted folder and asks for its thumbnail there (the video too), and skips a file
// whose only copy is on a disk that is not mounted.
TEST_F(MapBridgeTest, VisibleAreaThumbnailsForTheAreaQuerysOwnPins)
{
    fillPins();
    const QString folder = home.makeDir(QStringLiteral("Foto"));
    exec(QStringLiteral("UPDATE volumes SET scan_from = '%1', root_path = '/' WHERE id = 2").arg(folder));
    for (const char *name : {"colosseo.jpg", "fori.mp4"}) {
        QFile file(folder + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("bytes");
    }
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (3, 'Away', '/', '/nowhere')"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                        " (5, 'away1', 'away.jpg', 10, 0, 4000, 41.89, 12.49)"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (5, 'a', 'away.jpg', 1, 3)"));
    controller->volumes().mountVolume(2, folder);
    QStringList asked;
    map().thumbnails().setJobMaker([&asked](QString source, QString destination, int size) -> QCoro::Task<bool> {
        asked << QStringLiteral("%1 %2").arg(source).arg(size);
        QFile made(destination);
        co_return made.open(QIODevice::WriteOnly) && made.write("jpeg") == 4;
    });
    initView();
    post(area("zoom", -80, 80, -170, 170));
    post(area("select", 41, 42, 12, 13));
    ASSERT_TRUE(spinUntil([&] { return asked.size() >= 2; }));
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(asked,
        (QStringList{folder + QStringLiteral("/colosseo.jpg 200"), folder + QStringLiteral("/fori.mp4 200")}));
    ASSERT_EQ(map().filteredPins().size(), 3);
    EXPECT_EQ(map().filteredPins()[1].path, QStringLiteral("colosseo.jpg"));
}

// A pin opens the detail and the file; the next move is swallowed; later moves close the detail only after 2 s.
TEST_F(MapBridgeTest, PinOpensDetailAndLaterMovesCloseIt)
{
    const QString folder = home.makeDir(QStringLiteral("Pictures"));
    home.writeFile(QStringLiteral("Pictures/recent.jpg"), "x");
    exec(
        QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (2, 'PC', '', '%1', 0)")
            .arg(folder));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'r1', 'recent.jpg', 1, 0)"));
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'f', 'recent.jpg', 1, 2)"));
    MapPin recent;
    recent.id = QStringLiteral("r1");
    recent.name = QStringLiteral("recent.jpg");
    map().setRecentFiles({recent});
    map().setShowMapPanel(true);
    initView();
    post(area("zoom", 40, 43, 11, 14));

    post(QStringLiteral(R"({"type":"pin","id":"r1"})"));
    ASSERT_TRUE(map().selectedPin().has_value());
    EXPECT_EQ(map().selectedPin()->name, QStringLiteral("recent.jpg"));
    EXPECT_EQ(host->opened, QStringList{folder + QStringLiteral("/recent.jpg")});

    post(area("move", 40, 43, 11, 14));
    EXPECT_EQ(countLog(QStringLiteral("[MAP] move sopresso da _suppressNextMapMove")), 1);
    EXPECT_EQ(countLog(QStringLiteral("[MAP] move event — selectedPin=recent.jpg sinceDetail=0ms suppress=true")), 1);

    clock.advance(1500);
    post(area("move", 40, 43, 11, 14));
    EXPECT_TRUE(map().selectedPin().has_value());
    clock.advance(1000);
    post(area("move", 40, 43, 11, 14));
    EXPECT_EQ(countLog(QStringLiteral("[MAP] move chiude dettaglio (sinceDetail=2500ms > 2000)")), 1);
    EXPECT_FALSE(map().selectedPin().has_value());
}

// During a text search the area narrows the page's pins but the list keeps all results; right after a place search
// nothing moves.
TEST_F(MapBridgeTest, TextSearchKeepsItsResultsInTheList)
{
    initView();
    post(area("zoom", -80, 80, -170, 170));
    MapPin rome;
    rome.id = QStringLiteral("rome");
    rome.lat = 41.9;
    rome.lng = 12.5;
    MapPin unplaced;
    unplaced.id = QStringLiteral("unplaced");
    host->searchActive = true;
    host->results = {rome, unplaced};

    post(area("select", 45, 46, 9, 10));
    EXPECT_EQ(scriptsStartingWith(QStringLiteral("setPins(")), QStringList{QStringLiteral("setPins([])")});
    EXPECT_EQ(map().filteredPins().size(), 2);
    EXPECT_FALSE(map().mapFiltered());

    post(area("select", 41, 42, 12, 13));
    ASSERT_EQ(map().filteredPins().size(), 2);
    EXPECT_EQ(map().filteredPins()[0].id, QStringLiteral("rome"));
    EXPECT_EQ(map().filteredPins()[1].id, QStringLiteral("unplaced"));
    EXPECT_EQ(scriptsStartingWith(QStringLiteral("setPins(")).size(), 2);

    map().setFilteredPins({});
    map().setIgnoreAreaFilterUntil(clock.monotonicMs() + 2200);
    post(area("select", 45, 46, 9, 10));
    EXPECT_EQ(map().filteredPins().size(), 2);
    EXPECT_EQ(scriptsStartingWith(QStringLiteral("setPins(")).size(), 2);
}

// Malformed messages change nothing and leave no trace.
TEST_F(MapBridgeTest, MalformedMessagesAreDroppedSilently)
{
    initView();
    post(area("zoom", -80, 80, -170, 170));
    const struct {
        const char *name;
        const char *text;
    } rows[] = {
        {"not json", "not json"},
        {"array", "[1]"},
        {"text bound", R"({"type":"select","latMin":"40","latMax":43,"lngMin":11,"lngMax":14})"},
        {"missing bound", R"({"type":"select","latMin":40,"latMax":43,"lngMin":11})"},
        {"geotag without lng", R"({"type":"geotag","lat":40})"},
        {"pin with empty id", R"({"type":"pin","id":""})"},
    };
    const int linesBefore = int(logMessages().size());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        post(QString::fromUtf8(row.text));
        clock.advance(1000);
        EXPECT_EQ(int(logMessages().size()), linesBefore);
        EXPECT_FALSE(map().mapFiltered());
        EXPECT_EQ(map().areaLatMin(), -90);
        EXPECT_FALSE(map().selectedPin().has_value());
    }
    EXPECT_TRUE(fakeView->scripts.isEmpty());
}

// The first existing copy is opened, a backup copy before one under the home folder; with none nothing is.
TEST_F(MapBridgeTest, OpenFileByIdPrefersAnExistingBackupCopy)
{
    const QString backup = home.makeDir(QStringLiteral("backup"));
    const QString pictures = home.makeDir(QStringLiteral("Pictures"));
    const QString backupFile = home.writeFile(QStringLiteral("backup/a.jpg"), "b");
    const QString homeFile = home.writeFile(QStringLiteral("Pictures/a.jpg"), "h");
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                        " (1, 'PC', '', '%1', 0), (2, 'Backup', '', '%2', 1)")
             .arg(pictures, backup));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'fa', 'a.jpg', 1, 0)"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                        " (1, 'p', 'a.jpg', 1, 1), (1, 'b', 'a.jpg', 0, 2)"));
    initView();

    // The page's pin for a file the lists do not hold still opens it.
    post(QStringLiteral(R"({"type":"pin","id":"fa"})"));
    EXPECT_FALSE(map().selectedPin().has_value());
    EXPECT_EQ(host->opened, QStringList{backupFile});

    QFile::remove(backupFile);
    runTask(map().openFileById(QStringLiteral("fa")));
    EXPECT_EQ(host->opened.value(1), homeFile);

    QFile::remove(homeFile);
    runTask(map().openFileById(QStringLiteral("fa")));
    EXPECT_EQ(host->opened.size(), 2);
}

// A failed load is logged and answered by a reload 2 s later; a finished load refreshes the pins and repeats the
// search.
TEST_F(MapBridgeTest, ViewErrorsReloadAndFinishedLoadsRefresh)
{
    fillPins();
    initView();
    emit fakeView->error(-105, QStringLiteral("net::ERR_NAME_NOT_RESOLVED"));
    EXPECT_EQ(countLog(QStringLiteral("WebView error [-105]: net::ERR_NAME_NOT_RESOLVED")), 1);
    clock.advance(1999);
    EXPECT_EQ(fakeView->loads.size(), 2);
    clock.advance(1);
    EXPECT_EQ(fakeView->loads.size(), 3);

    host->fieldText = QStringLiteral("  Roma ");
    emit fakeView->finished(QStringLiteral("data:text/html"));
    EXPECT_EQ(countLog(QStringLiteral("[MAP] onPageFinished — selectedPin=null scanning=false")), 1);
    ASSERT_TRUE(waitForLog(QStringLiteral("Refresh pins: 4 pin GPS")));
    clock.advance(299);
    EXPECT_TRUE(host->searches.isEmpty());
    clock.advance(1);
    EXPECT_EQ(host->searches, QStringList{QStringLiteral("Roma allowPlaceLookup=0")});
}

// Clicks in geotag mode hand their point to geotagging and touch no area.
TEST_F(MapBridgeTest, GeotagMessagesReachGeotagging)
{
    struct RecordingMap final : MapPart {
        using MapPart::MapPart;
        QList<QPair<double, double>> picked;
        QCoro::Task<> onGeotagPicked(double lat, double lng) override
        {
            picked.append({lat, lng});
            co_return;
        }
    };
    HomeParts parts;
    RecordingMap *geotagMap = nullptr;
    parts.map = [&](MapHost &h) {
        auto part = std::make_unique<RecordingMap>(h);
        geotagMap = part.get();
        return part;
    };
    host->exists = false;
    controller->dispose();
    clock.advance(600'000);
    host = nullptr;
    make(std::move(parts));
    runTask(geotagMap->handleMapMessage(QStringLiteral(R"({"type":"geotag","lat":41,"lng":12.5})")));
    ASSERT_EQ(geotagMap->picked.size(), 1);
    EXPECT_EQ(geotagMap->picked[0].first, 41.0);
    EXPECT_EQ(geotagMap->picked[0].second, 12.5);
    EXPECT_EQ(geotagMap->areaLatMin(), -90);
    // A point off the globe places nothing; the globe's edges do.
    for (const char *text : {R"({"type":"geotag","lat":91,"lng":12})", R"({"type":"geotag","lat":41,"lng":-180.5})",
             R"({"type":"geotag","lat":1e308,"lng":1e308})", R"({"type":"geotag","lat":-1e400,"lng":0})"}) {
        SCOPED_TRACE(text);
        runTask(geotagMap->handleMapMessage(QString::fromUtf8(text)));
        EXPECT_EQ(geotagMap->picked.size(), 1);
    }
    runTask(geotagMap->handleMapMessage(QStringLiteral(R"({"type":"geotag","lat":-90,"lng":180})")));
    ASSERT_EQ(geotagMap->picked.size(), 2);
    EXPECT_EQ(geotagMap->picked[1], qMakePair(-90.0, 180.0));
}
