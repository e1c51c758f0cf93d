// The place search: the geocoder client against a local server, the box rules, the
// merge into the search results, over a real catalogue and a manual clock.
#include <QDateTime>

#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "kit/kit_http_server.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/place_search.h"
#include "map/thumb_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// A run at the highest log level must leave this value out of the log. It holds just digits and
// letters, so URI escaping leaves it as it is and tests can compare its Latin-1 bytes with the
// request target.
const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef");

// The map part with its page replaced by a list of the scripts it was sent.
class RecordingMapPart final : public MapPart {
public:
    using MapPart::MapPart;
    // The script is stored before the callback runs, so a callback sees a list that already holds
    // it. Both happen inside the search's own call, which lets a test change the host between two
    // steps of one run.
    void runMapScript(const QString &script) override
    {
        scripts << script;
        if (onScript)
            onScript(script);
    }
    QStringList scripts;
    // Empty unless a test sets it; StaleRunsChangeNothing uses it to raise the generation at the
    // moment the map is fitted.
    std::function<void(const QString &)> onScript;
};

// A pin as a text search would have found it. The NaN defaults mean no position, so textPin("t1",
// 42.3, 12.9) has one and textPin("kept") has none; the id also gives the file name.
MapPin textPin(const QString &id, double lat = std::nan(""), double lng = std::nan(""), qint64 createdAt = 0)
{
    MapPin pin;
    pin.id = id;
    pin.name = id + QStringLiteral(".jpg");
    pin.lat = lat;
    pin.lng = lng;
    // Zero stands for no capture time here, so the optional stays empty and the pin sorts among
    // the undated ones.
    if (createdAt > 0)
        pin.createdAt = createdAt;
    pin.mediaKind = QStringLiteral("photo");
    return pin;
}

// The properties must be a whole JSON object with its own braces: the tail added here closes just
// the feature, the list and the collection.
QByteArray keyedAnswer(const QByteArray &properties)
{
    return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)" + properties + "}]}";
}

// The map's host with the search's state held by the test.
class PlaceMapHost final : public MapHost {
public:
    QObject *context() override { return &contextObject; }
    // TearDown turns this false before it destroys the map, so that whatever asks during
    // destruction hears that the home is gone.
    bool homeExists() const override { return exists; }
    void notifyChanged() override { ++notifications; }
    // The same database object the fixture fills, so rows written with exec() are what the area
    // query finds.
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return db; }
    // The place search never reads the volumes.
    const VolumesPart &volumes() const override { std::abort(); }
    QObject *uiContext() const override { return nullptr; }
    // Derived from the result list and not held as a flag: a test that clears the results also
    // ends the text search.
    bool textSearchActive() const override { return !results.isEmpty(); }
    void refreshTotals(std::shared_ptr<const SqlExecutor>) override { }
    void endTextSearch() override { }
    QList<MapPin> searchResults() const override { return results; }
    QString searchFieldText() const override { return {}; }
    QCoro::Task<> runSearch(QString, bool) override { co_return; }
    // A test passes the current number to a run at its start and raises it to play a newer search;
    // a run that then finds a different number is stale.
    qint64 searchGeneration() const override { return generation; }
    std::optional<int> mediaTypeFilter() const override { return mediaType; }
    int searchLogLevel() const override { return logLevel; }
    void setGeoPlaceLabel(std::optional<QString> label) override { placeLabel = std::move(label); }
    // Replaces the results, as the real host would show them, and also keeps the list apart. The
    // number of entries in mergeUpdates thus tells whether a merge took place, even when the
    // results alone could not show it.
    void showGeoMergedResults(QList<MapPin> merged) override
    {
        results = merged;
        mergeUpdates << merged;
    }
    void closeBrowserOnMapMove() override { }
    QCoro::Task<> openWithSystem(QString) override { co_return; }
    int thumbnailPort() const override { return 54324; }
    ThumbnailHost &thumbnailHost() override { return thumbnails; }

    QObject contextObject;
    FakeThumbnailHost thumbnails;
    std::shared_ptr<CatalogueDatabase> db;
    bool exists = true;
    int notifications = 0;
    qint64 generation = 0;
    // Empty means no filter; the value 1 matches the file that MergedList stores as a video.
    std::optional<int> mediaType;
    // Level 0 is the quiet default. The tests raise it to 1 or 2 before a run when they read the
    // detail lines.
    int logLevel = 0;
    QList<MapPin> results;
    // Stays as the last run left it, so tests that run several cases reset it between them.
    std::optional<QString> placeLabel;
    QList<QList<MapPin>> mergeUpdates;
};

// Builds the search from real parts (catalogue, settings, HTTP client) and replaces only its
// surroundings: the page, the host, the server and the clock. Since the clock moves only when a
// test advances it, waits and time limits can be checked to the millisecond.
class PlaceSearchTest : public TempHomeTest {
protected:
    // The order follows the needs of each part: the host takes the database, the map keeps a
    // reference to the host, and setKeyed() comes last because it writes settings into the
    // database and reads the server's address.
    void SetUp() override
    {
        // Capture dates in the log are local dates, so a fixed zone keeps them the same on every
        // machine. tzset() makes the C library take up the changed variable.
        qputenv("TZ", "Europe/Rome");
        tzset();
        LogService::resetForTesting();
        LogService::initSync();
        db = std::make_shared<CatalogueDatabase>();
        host = std::make_unique<PlaceMapHost>();
        host->db = db;
        host->thumbnails.db = db;
        map = std::make_unique<RecordingMapPart>(*host);
        server = std::make_unique<KitHttpServer>();
        setKeyed(true);
    }
    void TearDown() override
    {
        // A run still in flight would go on using the map, host and database that the next lines
        // take away.
        ASSERT_EQ(map->placeSearch().runningCount(), 0);
        host->exists = false;
        // The map goes before the database is closed and while the host it refers to still lives;
        // the host itself is destroyed later with the fixture's members.
        map.reset();
        // The variable belongs to the whole process and names this test's server, which is about
        // to close, so it must not reach the next test.
        qunsetenv("CORVANTA_GEOCODER_URL");
        server.reset();
        runTask(closeCatalogueDatabase(*db));
        LogService::resetForTesting();
    }

    QStringList logMessages() const { return logMessagesIn(home.supportFolder()); }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    // An empty value is how setKeyed(false) takes the address and the key away again.
    void setSetting(const QString &key, const std::optional<QString> &value)
    {
        runTask(settingsSet(*db, key, value, settingsKey::localDevice));
    }
    // The keyed service on the local server, or the keyless one there.
    void setKeyed(bool keyed)
    {
        // The address and the key are set or cleared together. The search reads them at the start
        // of a run, so a call between two runs switches the service for the second.
        setSetting(settingsKey::geocoderBaseUrl, keyed ? std::optional(server->origin().toString()) : std::nullopt);
        setSetting(settingsKey::geocoderApiKey, keyed ? std::optional(kKey) : std::nullopt);
        // Set in both modes. The two services have different paths on the one server,
        // /v1/geocode/search and /search, so the path of a request shows which form the search
        // chose.
        qputenv("CORVANTA_GEOCODER_URL", server->url("/search").toString().toUtf8());
    }
    // Serves the keyed path alone; a test of the keyless service must set an answer for /search
    // itself.
    void answer(const QByteArray &body) { server->setAnswer("/v1/geocode/search", KitAnswer::json(body)); }

    // One geotagged file; the id is its fingerprint.
    void addFile(
        int id, const QString &hash, double lat, double lng, qint64 createdAt = 1'600'000'000'000, int mediaType = 0)
    {
        // Each arg() fills the lowest marker left, so these calls follow the markers and not the
        // parameter order: the media type goes in before the time. The hash fills %2 twice, so
        // "roma" is also named roma.jpg. A time of 0 is stored as 0 and comes back as undated.
        exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type, created_at, lat, lng) VALUES (%1, '%2', "
                            "'%2.jpg', %3, %4, %5, %6)")
                 .arg(id)
                 .arg(hash)
                 .arg(mediaType)
                 .arg(createdAt)
                 .arg(lat)
                 .arg(lng));
    }
    // n files spread inside 41.85..41.95 / 12.45..12.55, numbered from first.
    void addAreaFiles(int n, int first = 1)
    {
        // Positions rise evenly and stop short of the upper corner: with n = 16 the last file has
        // i = 15 and lies at 41.94375 / 12.54375. Each id adds a second to the time, so higher ids
        // are newer. n must be at least 1, or the INSERT would have no rows.
        QStringList rows;
        for (int i = 0; i < n; ++i) {
            const int id = first + i;
            rows << QStringLiteral("(%1, 'area%1', 'area%1.jpg', 0, %2, %3, %4)")
                        .arg(id)
                        .arg(1'600'000'000'000 + qint64(id) * 1000)
                        .arg(41.85 + 0.1 * i / std::max(1, n))
                        .arg(12.45 + 0.1 * i / std::max(1, n));
        }
        exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type, created_at, lat, lng) VALUES ")
            + rows.join(QLatin1Char(',')));
    }

    // Starts one run and waits for its end, advancing the manual clock by stepMs while
    // it waits.
    void runPlace(const QString &q, const QList<MapPin> &gps = {}, qint64 stepMs = 0)
    {
        // The run gets the generation of this moment, so it counts as current until something
        // raises the host's number.
        runDetached(map->mergePlaceResults(q, host->generation, gps));
        ASSERT_TRUE(spinUntil([&] {
            // With a step of 0 the manual clock stands still and no time limit can pass. With 500,
            // each poll moves it half a second, so a request without an answer reaches its limit
            // without real waiting.
            if (stepMs > 0)
                clock.advance(stepMs);
            return map->placeSearch().runningCount() == 0;
        }));
    }
    // Lines logged from here on are the ones lines() reads.
    void markLog() { logMark = logMessages().size(); }
    // Reads the log files anew at each call and keeps the lines' order. A test that never calls
    // markLog() gets the lines since its start.
    QStringList lines(const QString &prefix) const
    {
        QStringList out;
        for (const QString &line : logMessages().mid(logMark))
            if (line.startsWith(prefix))
                out << line;
        return out;
    }
    // Starts a run and lets it read its settings, up to its wait for the next slot.
    void startWaitingRun(const QString &q)
    {
        // A run that has reached its wait shows as one more timer on the manual clock. Counting
        // from the present number lets a second run start while an earlier one still waits. A run
        // that did not wait would make this fail.
        const int timers = clock.pendingTimers();
        runDetached(map->mergePlaceResults(q, host->generation, {}));
        ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() > timers; }));
    }
    // Keeps the order, so a comparison checks sorting as well as content.
    QStringList ids(const QList<MapPin> &pins) const
    {
        QStringList out;
        for (const MapPin &pin : pins)
            out << pin.id;
        return out;
    }

    // Members are destroyed in reverse order, so the clock outlives the map and the server, and
    // the map goes before the host it refers to.
    ManualClock clock;
    std::shared_ptr<CatalogueDatabase> db;
    std::unique_ptr<KitHttpServer> server;
    std::unique_ptr<PlaceMapHost> host;
    std::unique_ptr<RecordingMapPart> map;
    // Index of the first log line that lines() looks at; lines before it belong to earlier cases
    // of the same test.
    qsizetype logMark = 0;
};

} // namespace

// The keyed request carries the trimmed query and the key as URI components, and the
// product's User-Agent; a 404 ends the run without an error line and without the key.
TEST_F(PlaceSearchTest, KeyedRequestIsExact)
{
    // The most detailed level used here, so that the check for the key below covers the detail
    // lines too.
    host->logLevel = 2;
    server->setAnswer("/v1/geocode/search", KitAnswer::withStatus(404));
    runPlace(QStringLiteral(" Café & co "));
    ASSERT_EQ(server->requests().size(), 1);
    const KitRequest &request = server->requests().front();
    EXPECT_EQ(request.method, "GET");
    // The outer spaces are gone and the inner ones are %20. The é becomes its two UTF-8 bytes, C3
    // A9, and the & becomes %26; left bare, it would end the text parameter after "Café ".
    EXPECT_EQ(
        request.target, "/v1/geocode/search?text=Caf%C3%A9%20%26%20co&apiKey=" + kKey.toLatin1() + "&limit=1&lang=it");
    EXPECT_EQ(request.header("User-Agent").value_or(""), "Corvanta/1.0");
    EXPECT_EQ(lines(QStringLiteral("[GEO] HTTP 404")).size(), 1);
    EXPECT_TRUE(lines(QStringLiteral("Geo-merge error")).isEmpty());
    // Searches the whole log and not one prefix, because the key must not appear in any line.
    for (const QString &line : logMessages())
        EXPECT_FALSE(line.contains(kKey)) << line.toStdString();
    EXPECT_TRUE(map->scripts.isEmpty());
}

// Characters that encodeURIComponent leaves bare stay bare; the rest is UTF-8 escaped.
TEST_F(PlaceSearchTest, QueryEncoding)
{
    // Letters, digits and these marks pass unchanged, so the output equals the input.
    EXPECT_EQ(encodeUriComponent(QStringLiteral("a-b_c.d!e~f*g'h(i)j")), "a-b_c.d!e~f*g'h(i)j");
    EXPECT_EQ(encodeUriComponent(QStringLiteral("São Paulo/é?#+=")), "S%C3%A3o%20Paulo%2F%C3%A9%3F%23%2B%3D");
    GeocoderConfig config;
    // The slash at the end must not double the one that opens the path, as the expected address
    // shows.
    config.baseUrl = QStringLiteral("https://geo.example/");
    config.apiKey = kKey;
    // Compares the encoded form: building the URL must neither escape the apostrophe and
    // parentheses nor escape the percent signs a second time.
    EXPECT_EQ(geocoderRequestUrl(config, QStringLiteral("l'Aquila (AQ)")).toEncoded(),
        "https://geo.example/v1/geocode/search?text=l'Aquila%20(AQ)&apiKey=" + kKey.toLatin1() + "&limit=1&lang=it");
    // The key never goes out in the clear: plain http is for 127.0.0.1 alone.
    config.baseUrl = QStringLiteral("http://geo.example");
    EXPECT_THROW(geocoderRequestUrl(config, QStringLiteral("roma")), std::runtime_error);
    config.baseUrl = QStringLiteral("http://localhost:8080");
    // The rule goes by the written host. The name localhost is refused too, although it usually
    // leads to the same machine.
    EXPECT_THROW(geocoderRequestUrl(config, QStringLiteral("roma")), std::runtime_error);
}

// Without a key the keyless service is asked in its own form; its answer's box, centre
// and address give the same merge as the keyed answer with those fields.
TEST_F(PlaceSearchTest, KeylessServiceGivesTheSameMerge)
{
    // The box is 41.8 to 42.0 by 12.3 to 12.6. The second file lies exactly on its north-east
    // corner and must be found, so the bounds are inclusive; the third is 0.05 too far north and
    // the fourth 0.05 too far east.
    addFile(1, QStringLiteral("inside"), 41.9, 12.5, 1'700'000'000'000);
    addFile(2, QStringLiteral("edge"), 42.0, 12.6, 1'600'000'000'000);
    addFile(3, QStringLiteral("north"), 42.05, 12.5);
    addFile(4, QStringLiteral("east"), 41.9, 12.65);
    struct Row {
        const char *name;
        bool keyed;
    };
    for (const Row &row : {Row{"keyless", false}, Row{"keyed", true}}) {
        SCOPED_TRACE(row.name);
        setKeyed(row.keyed);
        // Both answers are in place in each round, so the requested path decides which is read.
        // This form gives numbers as texts and its box as south, north, west, east; the keyed form
        // has numbers under names.
        server->setAnswer("/search",
            KitAnswer::json(R"([{"lat":"41.8933","lon":"12.4829","addresstype":"city","importance":0.9,)"
                            R"("display_name":"Roma, Lazio, Italia","boundingbox":["41.8","42.0","12.3","12.6"],)"
                            R"("address":{"city":"Roma","state":"Lazio","country":"Italia"}}])"));
        answer(keyedAnswer(R"({"city":"Roma","country":"Italia","formatted":"Roma, Lazio, Italia",)"
                           R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.3,"lon2":12.6},)"
                           R"("lat":41.8933,"lon":12.4829,"result_type":"city"})"));
        // The first round leaves its merged pins here. They would count as text results in the
        // second, which would then find nothing new to add.
        host->results.clear();
        host->placeLabel.reset();
        map->scripts.clear();
        // The server keeps the requests of both rounds, so the check counts from here.
        const int before = int(server->requests().size());
        runPlace(QStringLiteral(" Café & co "));
        ASSERT_EQ(server->requests().size(), before + 1) << logMessages().join(QLatin1Char('\n')).toStdString();
        if (!row.keyed) {
            EXPECT_EQ(server->requests().back().target,
                "/search?q=Caf%C3%A9%20%26%20co&format=jsonv2&limit=1&accept-language=it&addressdetails=1");
        }
        EXPECT_EQ(server->requests().back().header("User-Agent").value_or(""), "Corvanta/1.0");
        EXPECT_EQ(ids(host->results), (QStringList{QStringLiteral("inside"), QStringLiteral("edge")}));
        // The label is made of city and country; the answers' longer text, with the region in it,
        // is not used.
        EXPECT_EQ(host->placeLabel.value_or(QString()), QStringLiteral("Roma, Italia"));
        ASSERT_FALSE(map->scripts.isEmpty());
        // The corners are south-west, then north-east, latitude first, and 42.0 is written as 42.
        EXPECT_EQ(map->scripts.front(), QStringLiteral("map.fitBounds([[41.8,12.3],[42,12.6]], {padding:[20,20]});"));
    }
}

// The keyless service is asked at most once a second: a run 0.5 s after another sends
// at 1 s, unless a newer search came meanwhile; then only the newer one sends, at 1 s.
TEST_F(PlaceSearchTest, KeylessRequestsAreOneASecond)
{
    setKeyed(false);
    QList<qint64> sentAt;
    QStringList queries;
    // The handler notes the manual time at which each request arrives. Its empty list ends the run
    // without a place, since only the sending matters here.
    server->setHandler([&](const KitRequest &request) {
        sentAt << clock.monotonicMs();
        // Takes what lies between "q=" and the next ampersand; the queries are plain letters, so
        // nothing needs decoding.
        queries << QString::fromUtf8(request.target.mid(request.target.indexOf("q=") + 2).split('&').front());
        return KitAnswer::json("[]");
    });
    host->generation = 1;
    runPlace(QStringLiteral("uno"));
    ASSERT_EQ(sentAt, QList<qint64>{0});

    // The first request went out at 0, so the next slot is at 1000. The second run starts at 500
    // and waits; the third starts at 700 and waits for the same slot.
    clock.advance(500);
    host->generation = 2;
    startWaitingRun(QStringLiteral("due"));
    clock.advance(200);
    host->generation = 3;
    startWaitingRun(QStringLiteral("tre"));
    EXPECT_EQ(sentAt.size(), 1);
    // The clock reaches 1000 and both waits end. The second run carries generation 2 while the
    // host is at 3, so it leaves without sending, and the third takes the slot.
    clock.advance(300);
    ASSERT_TRUE(spinUntil([&] { return map->placeSearch().runningCount() == 0; }));
    EXPECT_EQ(sentAt, (QList<qint64>{0, 1000}));
    EXPECT_EQ(queries, (QStringList{QStringLiteral("uno"), QStringLiteral("tre")}));

    // Without a newer search the waiting run sends at its slot.
    clock.advance(500);
    // It is now 1500 and the last request went out at 1000, so this run waits until 2000. The
    // generation is still 3, which keeps it current.
    startWaitingRun(QStringLiteral("quattro"));
    EXPECT_EQ(sentAt.size(), 2);
    clock.advance(500);
    ASSERT_TRUE(spinUntil([&] { return map->placeSearch().runningCount() == 0; }));
    EXPECT_EQ(sentAt.back(), 2000);
}

// An answer without a box completes one from its centre by its type.
TEST_F(PlaceSearchTest, BoxRules)
{
    // The lines about the chosen box are expected from level 1 on.
    host->logLevel = 1;
    // Around the centre 41.9 / 12.5, newest first: within 0.8, within the text files'
    // extent only by its 0.1 margin, within 2.5 only, at the text file, beyond 0.8 north
    // but within the extent's longitude, and far.
    addFile(1, QStringLiteral("centre"), 41.95, 12.45, 1'700'000'000'000);
    // The near text files span 41.6 to 42.3 by 12.2 to 12.9. With 0.1 added on each side the
    // limits are 42.4 and 13.0, so this file at 42.35 / 12.95 is in, while the one at 42.45 is
    // out.
    addFile(2, QStringLiteral("margin"), 42.35, 12.95, 1'650'000'000'000);
    addFile(3, QStringLiteral("region"), 43.9, 14.4, 1'600'000'000'000);
    addFile(4, QStringLiteral("atText"), 42.3, 12.9, 1'500'000'000'000);
    addFile(5, QStringLiteral("north"), 42.45, 12.5, 1'400'000'000'000);
    addFile(6, QStringLiteral("far"), 45.0, 9.0, 1'300'000'000'000);
    struct Row {
        const char *name;
        QByteArray type;
        QList<MapPin> results;
        QString script;
        QString line;
        QStringList added;
    };
    // The first two lie within half a degree of the centre and the third is far to the north-west,
    // which gives the 2/3 in the log line.
    const QList<MapPin> threeText = {textPin(QStringLiteral("t1"), 42.3, 12.9),
        textPin(QStringLiteral("t2"), 41.6, 12.2), textPin(QStringLiteral("t3"), 45.46, 9.19)};
    // The view and the searched area differ. With three text files the page is fitted to all of
    // them, 41.6 to 45.46, yet the area query uses just the two near ones. A country gets a view
    // but no area query. For a state, 41.9 ± 2.5 gives 39.4 to 44.4, which leaves out the file at
    // 45.0.
    const Row rows[] = {
        {"country", "country", {}, QStringLiteral("map.setView([41.9, 12.5], 6);"), QString(), {}},
        {"state", "state", {}, QStringLiteral("map.fitBounds([[39.4,10],[44.4,15]], {padding:[20,20]});"),
            QStringLiteral("[GEO] bbox state/region centro±2.5: s=39.4 n=44.4 w=10 e=15"),
            {QStringLiteral("centre"), QStringLiteral("margin"), QStringLiteral("region"), QStringLiteral("atText"),
                QStringLiteral("north")}},
        {"city near text files", "city", threeText,
            QStringLiteral("map.fitBounds([[41.6,9.19],[45.46,12.9]], {padding:[30,30]});"),
            QStringLiteral("[GEO] no bbox from API (city), gpsNear=2/3"),
            {QStringLiteral("centre"), QStringLiteral("margin"), QStringLiteral("atText")}},
        {"city without near files", "city", {textPin(QStringLiteral("t3"), 45.46, 9.19)},
            QStringLiteral("map.fitBounds([[45.46,9.19],[45.46,9.19]], {padding:[30,30]});"),
            QStringLiteral("[GEO] no bbox from API (city), gpsNear=0/1"),
            {QStringLiteral("centre"), QStringLiteral("margin"), QStringLiteral("atText"), QStringLiteral("north")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        markLog();
        answer(keyedAnswer(
            R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,"result_type":")" + row.type + R"("})"));
        host->results = row.results;
        host->mergeUpdates.clear();
        map->scripts.clear();
        QList<MapPin> gps;
        // The positioned results are passed to the run separately, so this picks them from the
        // row's list; a pin without a real position must not stretch the fitted area.
        for (const MapPin &pin : row.results)
            if (hasRealCoordinates(pin))
                gps << pin;
        // runPlace() gets no step here, so the clock does not move during the run and the end of
        // the pause can be compared exactly: this time plus 2200 ms.
        const qint64 before = clock.monotonicMs();
        runPlace(QStringLiteral("roma"), gps);
        ASSERT_FALSE(map->scripts.isEmpty());
        EXPECT_EQ(map->scripts.front(), row.script);
        EXPECT_TRUE(map->_suppressNextMapMove());
        if (!row.line.isEmpty()) {
            EXPECT_TRUE(lines(QStringLiteral("[GEO]")).contains(row.line))
                << lines(QStringLiteral("[GEO]")).join(QLatin1Char('\n')).toStdString();
        }
        // For a country the run ends after moving the view: no merge and no new pins for the page.
        if (row.added.isEmpty()) {
            EXPECT_TRUE(host->mergeUpdates.isEmpty());
            EXPECT_EQ(map->scripts.size(), 1);
            continue;
        }
        EXPECT_EQ(map->ignoreAreaFilterUntil(), std::optional<qint64>(before + 2200));
        ASSERT_EQ(host->mergeUpdates.size(), 1);
        // Removing the text results leaves the files the area query added, still in merged order,
        // newest first.
        QStringList added = ids(host->results);
        for (const MapPin &pin : row.results)
            added.removeOne(pin.id);
        EXPECT_EQ(added, row.added);
        EXPECT_TRUE(map->scripts.back().startsWith(QStringLiteral("setPins(")));
    }
}

// Coordinates of the answer off the globe count as none: such a box is no box, such a
// centre no centre, and nothing of them reaches the page.
TEST_F(PlaceSearchTest, AnswersOffTheGlobeAreNoPosition)
{
    // This position lies inside the raw numbers of both boxes below, 41 to 42 by 12 to 1e308 and
    // -100 to 42 by 12 to 13. A box used in spite of its bad edge would therefore show up as a
    // merge.
    addFile(1, QStringLiteral("roma"), 41.9, 12.5);
    const struct {
        const char *name;
        QByteArray properties;
        QString script; // the page's first call, empty for none
    } rows[] = {
        {"centre 1e308", R"("lat":1e308,"lon":12.5,"result_type":"country")", QString()},
        {"centre beyond 90", R"("lat":91.0,"lon":12.5,"result_type":"country")", QString()},
        {"box beyond 180, centre kept",
            R"("lat":41.9,"lon":12.5,"result_type":"country",)"
            R"("bbox":{"lat1":41.0,"lat2":42.0,"lon1":12.0,"lon2":1e308})",
            QStringLiteral("map.setView([41.9, 12.5], 6);")},
        {"box and centre beyond",
            R"("lat":-1e303,"lon":1,"result_type":"city",)"
            R"("bbox":{"lat1":-100.0,"lat2":42.0,"lon1":12.0,"lon2":13.0})",
            QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows hold bare members without outer braces; these are added here together with the
        // city and country.
        answer(keyedAnswer("{\"city\":\"Roma\",\"country\":\"Italia\"," + row.properties + "}"));
        host->mergeUpdates.clear();
        map->scripts.clear();
        runPlace(QStringLiteral("roma"));
        // One bad edge drops the whole box, but a good centre still counts on its own: the third
        // case falls back to the country view.
        if (row.script.isEmpty())
            EXPECT_TRUE(map->scripts.isEmpty()) << map->scripts.join(QLatin1Char('\n')).toStdString();
        else
            EXPECT_EQ(map->scripts, QStringList{row.script});
        EXPECT_TRUE(host->mergeUpdates.isEmpty());
    }
}

// A box across the 180° meridian (west above east) holds no files.
TEST_F(PlaceSearchTest, BoxAcrossTheMeridianFindsNothing)
{
    host->logLevel = 1;
    // The test is west <= longitude <= east with 177 and -178. 178.0 passes the first part and
    // fails the second; -172.0 fails the first. No number can pass both.
    addFile(1, QStringLiteral("fiji"), -17.7, 178.0);
    addFile(2, QStringLiteral("samoa"), -13.8, -172.0);
    answer(keyedAnswer(R"({"country":"Fiji","lat":-17.7,"lon":178.0,"result_type":"country",)"
                       R"("bbox":{"lat1":-21.0,"lat2":-12.0,"lon1":177.0,"lon2":-178.0}})"));
    runPlace(QStringLiteral("fiji"));
    EXPECT_TRUE(host->mergeUpdates.isEmpty());
    EXPECT_EQ(lines(QStringLiteral("[GEO] DB: 0 gpsInBbox")).size(), 1);
    // An empty area ends the run before the merge, so the results and the page's pins stay as they
    // were.
    EXPECT_EQ(lines(QStringLiteral("[GEO] ABORTED: newPins empty or unmounted")).size(), 1);
}

// The skip rule weighs the new area files against the text results.
TEST_F(PlaceSearchTest, MergeOrSkip)
{
    struct Row {
        const char *name;
        int text;
        int area;
        bool merged;
        // How often the thumbnail counter must have risen once 8 seconds have passed since the
        // run.
        int bumps;
    };
    // With 5 text results, 16 area files are merged and 21 are not, while 10 text results admit
    // 25. Without text results there is nothing to drown, so even 500 are merged, and in that case
    // the counter does not rise.
    const Row rows[] = {
        {"5 text, 16 area", 5, 16, true, 2},
        {"5 text, 21 area", 5, 21, false, 0},
        {"10 text, 25 area", 10, 25, true, 2},
        {"no text, 500 area", 0, 500, true, 0},
    };
    answer(keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,"result_type":"city",)"
                       R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.4,"lon2":12.6}})"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        markLog();
        // Each row numbers its files from 1 again, so the former ones must go first or the ids
        // would collide.
        exec(QStringLiteral("DELETE FROM files"));
        addAreaFiles(row.area);
        host->results.clear();
        // These ids differ from the area files' ids, so no pin is dropped as a double and the
        // total is the plain sum, such as 5 + 16 = 21. They have no position, so the page is
        // fitted to the answer's box.
        for (int i = 0; i < row.text; ++i)
            host->results << textPin(QStringLiteral("text%1").arg(i));
        host->mergeUpdates.clear();
        map->scripts.clear();
        // The counter goes on rising across the rows, so each row compares with its own start.
        const qint64 counter = map->thumbRefreshCounter();
        runPlace(QStringLiteral("roma"));
        // Checked for the skipped row as well: the map moves to the place first, and the merge is
        // decided afterwards.
        EXPECT_EQ(map->scripts.front(), QStringLiteral("map.fitBounds([[41.8,12.4],[42,12.6]], {padding:[20,20]});"));
        if (row.merged) {
            ASSERT_EQ(host->mergeUpdates.size(), 1);
            EXPECT_EQ(host->results.size(), row.text + row.area);
            EXPECT_EQ(lines(QStringLiteral("[SEARCH] geo-merge \"roma\": +%1 GPS → tot %2")
                                .arg(row.area)
                                .arg(row.text + row.area))
                          .size(),
                1);
            EXPECT_TRUE(map->scripts.back().startsWith(QStringLiteral("setPins(")));
        } else {
            EXPECT_TRUE(host->mergeUpdates.isEmpty());
            EXPECT_EQ(host->results.size(), row.text);
            EXPECT_EQ(lines(QStringLiteral("[SEARCH] geo-merge")),
                QStringList{QStringLiteral("[SEARCH] geo-merge \"roma\": SALTATO — 21 GPS nell'area travolgerebbero "
                                           "i 5 risultati testuali, resta sulla ricerca specifica")});
            EXPECT_EQ(map->scripts.size(), 1);
        }
        // The rises are delayed by timers on the manual clock: one is due within 3 seconds and the
        // second by 8. A skipped merge must leave no such timer behind.
        clock.advance(3000);
        EXPECT_EQ(map->thumbRefreshCounter(), counter + (row.bumps > 0 ? 1 : 0));
        clock.advance(5000);
        EXPECT_EQ(map->thumbRefreshCounter(), counter + row.bumps);
    }
}

// The merged list: no file twice, newest first with undated files last, the label only
// when the text found no positioned files, and the media filter in the area query.
TEST_F(PlaceSearchTest, MergedList)
{
    addFile(1, QStringLiteral("old"), 41.9, 12.5, 1'500'000'000'000);
    addFile(2, QStringLiteral("new"), 41.91, 12.51, 1'700'000'000'000);
    addFile(3, QStringLiteral("video"), 41.92, 12.52, 1'650'000'000'000, 1);
    addFile(4, QStringLiteral("undated"), 41.93, 12.53, 0);
    addFile(5, QStringLiteral("text"), 41.94, 12.54, 1'600'000'000'000);
    // Two tag rows for one file must give one pin with two tags, not two pins.
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (2, 'mare'), (2, 'estate')"));
    answer(keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,"result_type":"city",)"
                       R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.4,"lon2":12.6}})"));
    const MapPin undatedText = textPin(QStringLiteral("undatedText"));
    // Has the same id as the fifth file, so the area query finds again what the text search
    // already holds.
    const MapPin text = textPin(QStringLiteral("text"), 41.94, 12.54, 1'600'000'000'000);

    host->results = {undatedText, text};
    runPlace(QStringLiteral("roma"), {text});
    // Dated pins go from 1.7 to 1.5 trillion ms. The two undated ones follow, with the text result
    // before the area file.
    EXPECT_EQ(ids(host->results),
        (QStringList{QStringLiteral("new"), QStringLiteral("video"), QStringLiteral("text"), QStringLiteral("old"),
            QStringLiteral("undatedText"), QStringLiteral("undated")}));
    EXPECT_EQ(host->placeLabel, std::nullopt);
    QStringList tags = host->results[0].tags;
    // The order of the tags is not part of the rule, so they are sorted before comparing.
    tags.sort();
    EXPECT_EQ(tags, (QStringList{QStringLiteral("estate"), QStringLiteral("mare")}));
    EXPECT_EQ(host->results[1].mediaKind, QStringLiteral("video"));
    EXPECT_EQ(host->results[5].createdAt, std::nullopt);
    // With a positioned text result the page is fitted to that result and not to the answer's box.
    // One file gives two equal corners.
    EXPECT_EQ(map->scripts.front(), QStringLiteral("map.fitBounds([[41.94,12.54],[41.94,12.54]], {padding:[30,30]});"));
    // The page gets the positioned ones (the undated text result has none).
    const QString pins = map->scripts.back();
    EXPECT_TRUE(pins.startsWith(QStringLiteral("setPins(")));
    // Six pins were merged and one of them has no position, which leaves five.
    EXPECT_EQ(pins.count(QStringLiteral("\"id\":")), 5);
    EXPECT_FALSE(pins.contains(QStringLiteral("undatedText")));

    // Only videos with the media filter; the label when no text result had a position.
    host->results = {undatedText};
    // The filter narrows the area query alone: the text result stays although its kind is photo.
    host->mediaType = 1;
    runPlace(QStringLiteral("roma"));
    EXPECT_EQ(ids(host->results), (QStringList{QStringLiteral("video"), QStringLiteral("undatedText")}));
    EXPECT_EQ(host->placeLabel, std::optional<QString>(QStringLiteral("Roma, Italia")));
    EXPECT_NE(placeAreaQuery(true).indexOf(QStringLiteral(" AND mf.media_type = ? ORDER BY")), -1);
}

// A confidence below one half ends the run (logged at level 1 only); none is enough.
TEST_F(PlaceSearchTest, Confidence)
{
    addFile(1, QStringLiteral("area"), 41.9, 12.5);
    struct Row {
        const char *name;
        QByteArray rank;
        int level;
        bool merged;
        bool line;
    };
    // The limit is inclusive, so 0.5 passes and 0.49 does not. An answer without a rank is merged,
    // because a missing confidence does not count as a low one.
    const Row rows[] = {
        {"0.5", R"("rank":{"confidence":0.5},)", 1, true, false},
        {"0.49 at level 1", R"("rank":{"confidence":0.49},)", 1, false, true},
        {"0.49 at level 0", R"("rank":{"confidence":0.49},)", 0, false, false},
        {"none", "", 0, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        markLog();
        host->logLevel = row.level;
        host->results.clear();
        host->mergeUpdates.clear();
        // Each rank text brings its own comma, so the empty one still leaves valid JSON.
        answer(keyedAnswer("{" + row.rank + R"("lat":41.9,"lon":12.5,"result_type":"city",)"
            + R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.4,"lon2":12.6}})"));
        runPlace(QStringLiteral("roma"));
        EXPECT_EQ(host->mergeUpdates.size(), row.merged ? 1 : 0);
        const QStringList expected = row.line
            ? QStringList{QStringLiteral("[GEO] confidence troppo bassa (0.49) per \"roma\", salto il geo-merge")}
            : QStringList{};
        EXPECT_EQ(lines(QStringLiteral("[GEO] confidence")), expected);
    }
}

// A newer search during either wait silences the run.
TEST_F(PlaceSearchTest, StaleRunsChangeNothing)
{
    host->logLevel = 1;
    addFile(1, QStringLiteral("area"), 41.9, 12.5);
    // The run starts with 4. The handler raises the number to 5 before it answers, so the run
    // finds itself stale as soon as the answer is in.
    host->generation = 4;
    server->setHandler([&](const KitRequest &) {
        ++host->generation;
        return KitAnswer::json(keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,)"
                                           R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.4,"lon2":12.6}})"));
    });
    runPlace(QStringLiteral("roma"));
    EXPECT_EQ(lines(QStringLiteral("[GEO] ABORTED after HTTP (stale)")).size(), 1);
    // The check comes before the answer is used: neither the map nor the label has changed.
    EXPECT_TRUE(map->scripts.isEmpty());
    EXPECT_EQ(host->placeLabel, std::nullopt);

    // An empty handler hands the requests back to the fixed answers, which would otherwise not be
    // asked.
    server->setHandler({});
    answer(keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,)"
                       R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.4,"lon2":12.6}})"));
    // The page is fitted after the answer is read and before the area query's result is used.
    // Raising the number here makes the run stale during the second wait.
    map->onScript = [&](const QString &script) {
        if (script.startsWith(QStringLiteral("map.fitBounds")))
            ++host->generation;
    };
    runPlace(QStringLiteral("roma"));
    EXPECT_EQ(lines(QStringLiteral("[GEO] ABORTED after DB (stale)")).size(), 1);
    EXPECT_TRUE(host->mergeUpdates.isEmpty());
    // The map was already moved when the newer search came, and that stays; the pins are not sent.
    EXPECT_EQ(map->scripts.size(), 1);
}

// Level 2 lists the first new pins and the merged top 30; level 1 the positioned files.
TEST_F(PlaceSearchTest, DetailLines)
{
    // Noon local time keeps the capture date clear of midnight, so the line shows the same day.
    addFile(1, QStringLiteral("a"), 41.9, 12.5, QDateTime(QDate(2024, 3, 5), QTime(12, 0)).toMSecsSinceEpoch());
    answer(keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,)"
                       R"("bbox":{"lat1":41.8,"lat2":42.0,"lon1":12.4,"lon2":12.6}})"));
    // Eleven dated pins, 1 to 11 January 2023, and one undated; with the file from the catalogue
    // the merged list has 13 entries, fewer than the 30 the log would show.
    QList<MapPin> text;
    for (int i = 0; i < 11; ++i)
        text << textPin(QStringLiteral("t%1").arg(i), std::nan(""), std::nan(""),
            QDateTime(QDate(2023, 1, 1 + i), QTime(12, 0)).toMSecsSinceEpoch());
    MapPin undated = textPin(QStringLiteral("b"));
    undated.name = QStringLiteral("b.mov");
    undated.mediaKind = QStringLiteral("video");
    text << undated;

    host->logLevel = 2;
    host->results = text;
    runPlace(QStringLiteral("roma"));
    const QStringList geo = lines(QStringLiteral("[GEO]"));
    const auto at = [&](const QString &line) { return geo.indexOf(line); };
    EXPECT_GE(at(QStringLiteral("[GEO]   cre=2024-03-05 [photo] a.jpg")), 0);
    const qsizetype top = at(QStringLiteral("[GEO] --- TOP-30 MERGED (dateTaken DESC) ---"));
    ASSERT_GE(top, 0);
    // The star marks a pin the area query added. The next line has spaces in its place, so the
    // columns stay aligned.
    EXPECT_EQ(geo.value(top + 1), QStringLiteral("[GEO]    1 *NEW 2024-03-05 [photo] a.jpg"));
    EXPECT_EQ(geo.value(top + 2), QStringLiteral("[GEO]    2      2023-01-11 [photo] t10.jpg"));
    // The undated pin is last, at rank 13, and the closing line follows directly because the list
    // ends before 30.
    EXPECT_EQ(geo.value(top + 13), QStringLiteral("[GEO]   13      null [video] b.mov"));
    EXPECT_EQ(geo.value(top + 14), QStringLiteral("[GEO] --- END TOP-30 ---"));

    markLog();
    host->logLevel = 1;
    // The first run put the new file into the results; without this reset it would count as a text
    // result and not be added again.
    host->results = text;
    runPlace(QStringLiteral("roma"));
    EXPECT_TRUE(lines(QStringLiteral("[GEO] --- TOP-30")).isEmpty());
    // Of the 13 merged pins only the new one has a position, so it is the only one listed and
    // counted.
    EXPECT_EQ(lines(QStringLiteral("[GPS_LIST]")),
        (QStringList{QStringLiteral("[GPS_LIST] --- GPS dopo geo-merge ---"),
            QStringLiteral("[GPS_LIST]   2024-03-05 a.jpg (41.9000,12.5000)"),
            QStringLiteral("[GPS_LIST] --- FINE (1 GPS) ---")}));
}

// Failures: each leaves the results alone, keeps what was done, and no line holds the key.
TEST_F(PlaceSearchTest, Failures)
{
    host->logLevel = 2;
    addFile(1, QStringLiteral("area"), 41.9, 12.5);
    struct Row {
        const char *name;
        KitAnswer answer;
        // Whether the run must log an error line. Bad statuses and an empty feature list are
        // ordinary ends and log none.
        bool error;
        qint64 stepMs = 0;
    };
    // Makes the server leave the request without an answer, so the run can end only by its own
    // time limit, which the 500 ms steps of that row bring near.
    KitAnswer silent;
    silent.silent = true;
    // The city is good but the box has texts in place of numbers, so reading fails after part of
    // the answer was already used.
    const QByteArray cityThenBadBox
        = keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,"result_type":"city",)"
                      R"("bbox":{"lat1":"41.8","lat2":"42.0","lon1":"12.4","lon2":"12.6"}})");
    const Row rows[] = {
        {"held past the limit", silent, true, 500},
        {"status 404", KitAnswer::withStatus(404), false},
        {"status 500", KitAnswer::withStatus(500), false},
        {"a list", KitAnswer::json("[]"), true},
        {"a city of another type", KitAnswer::json(R"({"features":[{"properties":{"city":5}}]})"), true},
        {"no features", KitAnswer::json(R"({"features":[]})"), false},
        {"no JSON", KitAnswer::json("<html>"), true},
        {"a box of texts", KitAnswer::json(cityThenBadBox), true},
        {"2 MiB", KitAnswer::json(QByteArray(2 * 1024 * 1024, ' ')), true},
    };
    // One text result that each failure must leave alone, with nothing added.
    const MapPin kept = textPin(QStringLiteral("kept"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        markLog();
        server->setAnswer("/v1/geocode/search", row.answer);
        host->results = {kept};
        host->placeLabel.reset();
        map->scripts.clear();
        runPlace(QStringLiteral("roma"), {}, row.stepMs);
        EXPECT_EQ(ids(host->results), QStringList{QStringLiteral("kept")});
        EXPECT_TRUE(host->mergeUpdates.isEmpty());
        EXPECT_TRUE(map->scripts.isEmpty());
        EXPECT_EQ(lines(QStringLiteral("Geo-merge error: ")).size(), row.error ? 1 : 0)
            << logMessages().join(QLatin1Char('\n')).toStdString();
        for (const QString &line : logMessages())
            EXPECT_FALSE(line.contains(kKey)) << line.toStdString();
    }
    // Holds for the unanswered request too: a run that gives up must also let go of its
    // connection.
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }));
}

// A refused connection is an error, logged without the key; a box of texts after a good
// city keeps the label the run had set.
TEST_F(PlaceSearchTest, RefusedConnectionAndLabelThatStays)
{
    host->logLevel = 2;
    answer(keyedAnswer(R"({"city":"Roma","country":"Italia","lat":41.9,"lon":12.5,"result_type":"city",)"
                       R"("bbox":{"lat1":"41.8"}})"));
    runPlace(QStringLiteral("roma"));
    // The label is set before the box is read, and the later failure does not take it back.
    EXPECT_EQ(host->placeLabel, std::optional<QString>(QStringLiteral("Roma, Italia")));
    EXPECT_EQ(lines(QStringLiteral("Geo-merge error: ")).size(), 1);

    // The key in the address the error names is hidden.
    setSetting(settingsKey::geocoderBaseUrl, QStringLiteral("http://127.0.0.1:9"));
    // The label from the first run plays no part here. The log was not marked in between, so the
    // count below covers both runs.
    runPlace(QStringLiteral("roma"));
    EXPECT_EQ(lines(QStringLiteral("Geo-merge error: ")).size(), 2);
    for (const QString &line : logMessages())
        EXPECT_FALSE(line.contains(kKey)) << line.toStdString();
    // Replaces just the key's text and keeps the rest of the message, so the line still tells what
    // failed.
    EXPECT_EQ(withoutKey(
                  QStringLiteral("Error transferring http://x/?apiKey=%1 - server replied: Not Found").arg(kKey), kKey),
        QStringLiteral("Error transferring http://x/?apiKey=*** - server replied: Not Found"));
}
