// The search hands its place lookup to the map: the merge lands in the search's own
// results, the list beside the map and the status line's label.
#include <ctime>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/kit_http_server.h"
#include "kit/run_task.h"
#include "map/map_part.h"
#include "map/place_search.h"
#include "search/search_part.h"
#include "shell/shell_fakes.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The map part with its page replaced by a list of the scripts it was sent.
class RecordingMapPart final : public MapPart {
public:
    using MapPart::MapPart;
    // Takes the place of the base class's delivery to a page, so each script is kept in call order
    // and no web view is needed.
    void runMapScript(const QString &script) override { scripts << script; }
    QStringList scripts;
};

class PlaceSearchThroughSearchTest : public ControllerTest {
protected:
    // Builds the controller with the recording map in place of the real one, then attaches an
    // empty catalogue before starting it.
    void SetUp() override
    {
        // The zone is pinned so that local time does not depend on the machine; tzset() makes the
        // C library read the changed variable.
        qputenv("TZ", "Europe/Rome");
        tzset();
        ControllerTest::SetUp();
        HomeParts parts;
        parts.map = [this](MapHost &real) {
            auto part = std::make_unique<RecordingMapPart>(real);
            // The raw pointer is taken before ownership leaves with the return, so map is usable
            // only while the controller keeps the part alive.
            map = part.get();
            return part;
        };
        make(std::move(parts));
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        controller->start();
        clock.runDue();
        setLogLevel(0);
    }
    void TearDown() override
    {
        ControllerTest::TearDown();
        qunsetenv("CORVANTA_GEOCODER_URL");
        // db is still null when SetUp stopped before making it.
        if (db)
            runTask(closeCatalogueDatabase(*db));
    }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }

    std::shared_ptr<CatalogueDatabase> db;
    RecordingMapPart *map = nullptr;
};

} // namespace

TEST_F(PlaceSearchThroughSearchTest, SearchMergesThePlace)
{
    KitHttpServer server;
    // One city is answered, its box running from 41.8 to 42.0 in latitude and from 12.4 to 12.6 in
    // longitude.
    server.setAnswer("/search",
        KitAnswer::json(
            R"([{"lat":"41.9","lon":"12.5","addresstype":"city","display_name":"Roma, Lazio, Italia",)"
            R"("boundingbox":["41.8","42.0","12.4","12.6"],"address":{"city":"Roma","country":"Italia"}}])"));
    qputenv("CORVANTA_GEOCODER_URL", server.url("/search").toString().toUtf8());
    // Each row tests one way in: h1 matches by name and has no position, h2 matches only by lying
    // inside the box (41.89, 12.49), and h3 at 45.46, 9.19 matches neither way.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type, created_at, lat, lng) VALUES"
                        " (1, 'h1', 'roma.txt', 3, 1600000000000, NULL, NULL),"
                        " (2, 'h2', 'colosseo.jpg', 0, 1700000000000, 41.89, 12.49),"
                        " (3, 'h3', 'milano.jpg', 0, 1650000000000, 45.46, 9.19)"));
    SearchPart &search = controller->search();
    runTask(search.runSearch(QStringLiteral("roma")));
    // The request is awaited first, because a running count of zero could also mean that the
    // lookup had not begun.
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return map->placeSearch().runningCount() == 0; }));
    QStringList found;
    for (const MapPin &pin : search.searchResults())
        found << pin.id;
    // Order counts too: h2, found by place and created later, stands before h1, found by name.
    EXPECT_EQ(found, (QStringList{QStringLiteral("h2"), QStringLiteral("h1")}));
    QStringList listed;
    for (const MapPin &pin : map->filteredPins())
        listed << pin.id;
    EXPECT_EQ(listed, found);
    // The label joins the city and country of the address, so the "Lazio" of display_name does not
    // appear.
    EXPECT_EQ(search.geoPlaceLabel(), std::optional<QString>(QStringLiteral("Roma, Italia")));
    // An assertion rather than an expectation, since back() must not be called on an empty list.
    ASSERT_FALSE(map->scripts.isEmpty());
    EXPECT_TRUE(map->scripts.back().startsWith(QStringLiteral("setPins(")));
}
