#include <QDir>
#include <QFile>
#include <QPointer>
#include <QToolButton>

#include <limits>

#include <nlohmann/json.hpp>

#include "map/map_web_view.h"
#include "shell/control_panel.h"
#include "shell/map_panel_fixture.h"
#include "shell/map_panel_view.h"

namespace corvanta::testing {
namespace {

// A web view with a widget of its own, as the real one has.
class WidgetMapView final : public MapWebView {
public:
    WidgetMapView()
        : m_widget(new QWidget)
    { }
    ~WidgetMapView() override { delete m_widget.data(); }
    void load(const QString &) override { }
    void run(const QString &) override { }
    QObject *viewWidget() const override { return m_widget.data(); }

private:
    QPointer<QWidget> m_widget;
};

QStringList idsOf(const QList<MapPin> &pins)
{
    QStringList out;
    for (const MapPin &p : pins)
        out << p.id;
    return out;
}

nlohmann::json scriptArray(const QString &script, const QString &head)
{
    const QString body = script.mid(head.size(), script.size() - head.size() - 1);
    return nlohmann::json::parse(body.toStdString());
}

class MapPanelViewTest : public MapPanelTest {
protected:
    void TearDown() override
    {
        setMapWebViewFactory({});
        MapPanelTest::TearDown();
    }
    MapPanelView *panel() { return layout().findChild<MapPanelView *>(); }
};

} // namespace

// The panel shows the tour's place during the first scan, the dark panel until the map is
// ready or while a dialog is over it (then without the re-centre button), else the one
// web view, moved in once.
TEST_F(MapPanelViewTest, ShowsWhatTheStateAllows)
{
    map().setShowMapPanel(true);
    setMapWebViewFactory([] { return std::make_unique<WidgetMapView>(); });
    drive(map().initMapView());

    home().volumes().setFirstScanRunning(true);
    ASSERT_NE(panel(), nullptr);
    EXPECT_EQ(panel()->shown(), MapPanelView::Shown::Tour);

    home().volumes().setFirstScanRunning(false);
    EXPECT_EQ(panel()->shown(), MapPanelView::Shown::Placeholder) << "map not initialised";

    map().markMapInitialized();
    EXPECT_EQ(panel()->shown(), MapPanelView::Shown::WebView);
    QWidget *view = panel()->webView();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(layout().controlPanel()->recentreButton()->isHidden());

    map().setHideMapWebView(true);
    EXPECT_EQ(panel()->shown(), MapPanelView::Shown::Placeholder);
    EXPECT_TRUE(layout().controlPanel()->recentreButton()->isHidden());

    map().setHideMapWebView(false);
    EXPECT_EQ(panel()->shown(), MapPanelView::Shown::WebView);
    EXPECT_EQ(panel()->webView(), view) << "the web view is never made again";
    EXPECT_EQ(view->parentWidget(), panel());
}

// The status line under the map, by view.
TEST_F(MapPanelTest, StatusLine)
{
    QList<MapPin> three{gpsPin("a", true), gpsPin("b", true), gpsPin("c", false)};
    QList<MapPin> results;
    for (int i = 0; i < 12; ++i) {
        MapPin p = gpsPin(QStringLiteral("r%1").arg(i), true);
        if (i >= 5) {
            p.lat = i == 5 ? 0 : std::numeric_limits<double>::quiet_NaN();
            p.lng = i == 5 ? 12 : std::numeric_limits<double>::quiet_NaN();
        }
        results << p;
    }
    struct Case {
        const char *what;
        QList<MapPin> list;
        bool mapFiltered;
        bool unsafeView;
        bool searching;
        std::optional<QString> label;
        std::optional<QString> expected;
    };
    const QList<Case> cases{
        {"unsafe view", three, false, true, false, {}, std::nullopt},
        {"all pins", three, false, false, false, {}, QStringLiteral("3 con GPS")},
        {"an area", three, true, false, false, {}, QStringLiteral("3 in quest'area")},
        {"search without results", {}, true, false, true, {}, QStringLiteral("Nessun file")},
        {"place search", results, true, false, true, QStringLiteral("Roma"),
            QStringLiteral("12 trovati · 5 con GPS · mappa su Roma")},
    };
    for (const Case &c : cases) {
        map().showSearchList(c.list, c.mapFiltered);
        map().setShowOnlyUnsafe(c.unsafeView);
        home().search().setTextSearchActive(c.searching);
        home().search().setGeoPlaceLabel(c.label);
        EXPECT_EQ(map().mapStatusText(), c.expected) << c.what;
    }
}

// With the browser open, the map button closes it and shows the panel, remembered as "1".
TEST_F(MapPanelTest, MapButtonLeavesTheBrowser)
{
    home().browser().openBrowser();
    LocationEntry level;
    level.id = 1;
    level.label = QStringLiteral("Foto");
    home().browser().setBrowserPath({level});
    drive(map().toggleMapPanel());
    EXPECT_FALSE(home().browserOpen());
    EXPECT_TRUE(home().browserPath().isEmpty());
    EXPECT_TRUE(map().showMapPanel());
    EXPECT_FALSE(map().hideMapWebView());
    EXPECT_EQ(panelSetting(), QStringLiteral("1"));
}

// Showing the panel runs the field's search on the map, or pushes every pin, 400 ms later.
TEST_F(MapPanelTest, MapButtonShowsTheSearchOrThePinsWhenThePanelHasAppeared)
{
    map().setGpsPins({gpsPin("a", true)});
    for (const QString &field : {QStringLiteral(" Roma "), QString()}) {
        scripts.clear();
        searches.clear();
        map().setShowMapPanel(false);
        home().search().setSearchText(field);
        // Real time only: the clock must stand still until the step is due.
        runTask(map().toggleMapPanel());
        EXPECT_EQ(panelSetting(), QStringLiteral("1"));
        clock.advance(399);
        EXPECT_TRUE(searches.isEmpty());
        EXPECT_TRUE(scriptsStartingWith(QStringLiteral("updatePins(")).isEmpty());
        clock.advance(1);
        if (field.isEmpty()) {
            EXPECT_TRUE(searches.isEmpty());
            ASSERT_EQ(scripts.size(), 1);
            EXPECT_TRUE(scripts[0].startsWith(QStringLiteral("updatePins([")));
        } else {
            EXPECT_EQ(searches, QStringList{"Roma preferList=0"});
            EXPECT_TRUE(scripts.isEmpty());
        }
    }
}

// The 400 ms step is dropped once the home screen is gone.
TEST_F(MapPanelTest, MapButtonStepNeedsTheHomeScreen)
{
    map().setGpsPins({gpsPin("a", true)});
    drive(map().toggleMapPanel());
    home().dispose();
    clock.advance(400);
    EXPECT_TRUE(scripts.isEmpty());
}

// Results shown as a list in place of the map: the map button ends that search and the
// list follows the pins again.
TEST_F(MapPanelTest, MapButtonEndsResultsShownInPlaceOfTheMap)
{
    map().setGpsPins({gpsPin("a", true), gpsPin("b", true)});
    map().setShowMapPanel(true);
    home().search().setSearchText(QStringLiteral("zzz"));
    MapPin unplaced = gpsPin("x", false, std::numeric_limits<double>::quiet_NaN(), 0);
    home().search().applyNosafeResults({unplaced}, false);
    ASSERT_TRUE(home().search().resultsOnMap());
    ASSERT_FALSE(map().showMapPanel());

    drive(map().toggleMapPanel());
    clock.advance(400);
    EXPECT_TRUE(home().search().searchController().text.isEmpty());
    EXPECT_FALSE(home().search().textSearchActive());
    EXPECT_FALSE(home().search().resultsOnMap());
    EXPECT_FALSE(map().mapFiltered());
    EXPECT_EQ(idsOf(map().filteredPins()), idsOf(map().gpsPins()));
    EXPECT_TRUE(searches.isEmpty());
    EXPECT_TRUE(scripts.isEmpty());
}

// Hiding the panel with the map button ends the unsafe view; the home button resets every
// filter and tells the page nothing.
TEST_F(MapPanelTest, HidingEndsTheUnsafeViewAndHomeResets)
{
    map().setGpsPins({gpsPin("a", true), gpsPin("b", false)});
    map().setShowMapPanel(true);
    map().setShowOnlyUnsafe(true);
    map().setUnsafeFiles({QVariantMap{{QStringLiteral("hash"), QStringLiteral("b")}}});
    map().selectPin(gpsPin("b", false));
    drive(map().toggleMapPanel());
    EXPECT_FALSE(map().showMapPanel());
    EXPECT_FALSE(map().showOnlyUnsafe());
    EXPECT_TRUE(map().unsafeFiles().isEmpty());
    EXPECT_FALSE(map().selectedPin().has_value());
    EXPECT_EQ(panelSetting(), QStringLiteral("0"));

    map().setShowMapPanel(true);
    map().showSearchList({gpsPin("b", false)}, true);
    home().search().setSearchText(QStringLiteral("b"));
    home().search().setTextSearchActive(true);
    map().setShowOnlyUnsafe(true);
    scripts.clear();
    drive(map().hideMapPanel());
    EXPECT_FALSE(map().showMapPanel());
    EXPECT_FALSE(map().showOnlyUnsafe());
    EXPECT_FALSE(map().mapFiltered());
    EXPECT_FALSE(home().search().textSearchActive());
    EXPECT_TRUE(home().search().searchController().text.isEmpty());
    EXPECT_EQ(idsOf(map().filteredPins()), (QStringList{"a", "b"}));
    EXPECT_EQ(panelSetting(), QStringLiteral("0"));
    EXPECT_TRUE(scripts.isEmpty());
}

TEST_F(MapPanelTest, RecentreFitsAllPins)
{
    map().fitAllPins();
    EXPECT_EQ(scripts, QStringList{"fitPins();"});
}

namespace {

// Unsafe files on a fixture disk: u3 and u1 on the archive disk (u1 with its file there,
// u3 without), u2 only on the backup disk, s1 safe.
class UnsafeViewTest : public MapPanelTest {
protected:
    void SetUp() override
    {
        MapPanelTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        mount = std::make_unique<FixtureMountBase>(dir.path() + QStringLiteral("/mnt/"));
        const QString root = dir.path() + QStringLiteral("/mnt/Disk");
        QDir().mkpath(root + QStringLiteral("/Photos"));
        QFile file(root + QStringLiteral("/Photos/a.jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("12345");
        file.close();
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (1, 'Disk', '%1', "
                            "'%1/Photos', 0), (2, 'Backup', '/nowhere', '/nowhere', 1)")
                 .arg(root));
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size, created_at, media_type) VALUES "
                            "(1, 'u1', 'a.jpg', 0, 1000, 0), (2, 'u2', 'b.jpg', 77, 3000, 0), "
                            "(3, 'u3', 'c.jpg', 0, 2000, 0), (4, 's1', 'd.jpg', 9, 4000, 0)"));
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                            "(1, 'v1', 'a.jpg', 1, 1), (2, 'v2', 'b.jpg', 0, 2), (3, 'v1', 'c.jpg', 1, 1), "
                            "(4, 'v1', 'd.jpg', 1, 1), (4, 'v2', 'd.jpg', 0, 2)"));
        map().setGpsPins({gpsPin("u1", false), gpsPin("s1", true), gpsPin("u2", false)});
    }
    void TearDown() override
    {
        MapPanelTest::TearDown();
        mount.reset();
    }
    QTemporaryDir dir;
    std::unique_ptr<FixtureMountBase> mount;
};

} // namespace

// On: the rows non-backup copy first, then newest; a size of 0 read on the disk (-1
// when the file is not there); the page keeps its view and draws without safety.
TEST_F(UnsafeViewTest, OnListsRowsAndSendsPinsWithoutSafety)
{
    drive(map().toggleShowOnlyUnsafe());
    ASSERT_TRUE(map().showOnlyUnsafe());
    QStringList rows;
    for (const QVariantMap &row : map().unsafeFiles()) {
        rows << row.value(QStringLiteral("hash")).toString() + QLatin1Char(' ')
                + row.value(QStringLiteral("size")).toString() + QLatin1Char(' ')
                + row.value(QStringLiteral("path")).toString();
    }
    EXPECT_EQ(rows, (QStringList{"u3 -1 c.jpg", "u1 5 a.jpg", "u2 77 "}));
    EXPECT_EQ(idsOf(map().filteredPins()), (QStringList{"u1", "u2"}));
    ASSERT_EQ(scripts.size(), 1);
    const QString head = QStringLiteral("updatePinsNoFit(");
    ASSERT_TRUE(scripts[0].startsWith(head));
    const nlohmann::json pins = scriptArray(scripts[0], head);
    ASSERT_EQ(pins.size(), 2u);
    for (const nlohmann::json &pin : pins)
        EXPECT_FALSE(pin.contains("isSafe"));
}

// Off: every pin again with its safety, and the list is a copy later refreshes leave alone.
TEST_F(UnsafeViewTest, OffRestoresThePinsAsACopy)
{
    drive(map().toggleShowOnlyUnsafe());
    scripts.clear();
    drive(map().toggleShowOnlyUnsafe());
    EXPECT_FALSE(map().showOnlyUnsafe());
    EXPECT_TRUE(map().unsafeFiles().isEmpty());
    ASSERT_EQ(scripts.size(), 1);
    const QString head = QStringLiteral("setPins(");
    ASSERT_TRUE(scripts[0].startsWith(head));
    const nlohmann::json pins = scriptArray(scripts[0], head);
    ASSERT_EQ(pins.size(), 3u);
    EXPECT_EQ(pins[1]["id"], "s1");
    EXPECT_EQ(pins[1]["isSafe"], true);
    EXPECT_EQ(idsOf(map().filteredPins()), (QStringList{"u1", "s1", "u2"}));

    exec(QStringLiteral("UPDATE files SET lat = 10, lng = 10 WHERE hash IN ('u1', 's1')"));
    drive(map()._refreshPinsFromDb());
    EXPECT_EQ(idsOf(map().gpsPins()), (QStringList{"s1", "u1"}));
    EXPECT_EQ(idsOf(map().filteredPins()), (QStringList{"u1", "s1", "u2"}));
}

// A failing query leaves everything as it was.
TEST_F(UnsafeViewTest, FailingQueryChangesNothing)
{
    exec(QStringLiteral("DROP TABLE copies"));
    EXPECT_ANY_THROW(drive(map().toggleShowOnlyUnsafe()));
    EXPECT_FALSE(map().showOnlyUnsafe());
    EXPECT_TRUE(map().unsafeFiles().isEmpty());
    EXPECT_TRUE(scripts.isEmpty());
}

// After the home button the list is the pins themselves: a refresh's new pin and a pin
// placed by hand both reach it.
TEST_F(UnsafeViewTest, AfterHomeTheListFollowsThePins)
{
    drive(map().toggleShowOnlyUnsafe());
    drive(map().hideMapPanel());
    exec(QStringLiteral("UPDATE files SET lat = 10, lng = 10 WHERE hash = 's1'"));
    drive(map()._refreshPinsFromDb());
    EXPECT_EQ(idsOf(map().filteredPins()), QStringList{"s1"});

    map().startFileGeotag(QStringLiteral("u1"), QStringLiteral("a.jpg"));
    drive(map().onGeotagPicked(1, 2));
    EXPECT_EQ(idsOf(map().filteredPins()), (QStringList{"s1", "u1"}));
}

} // namespace corvanta::testing
