#include <QDir>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include "shell/browser_fixture.h"
#include "shell/location_browser_view.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The list's position as the actions see it, set and recorded by the test.
class FakeList final : public BrowserViewport {
public:
    qreal offset = 0;
    QList<qreal> jumps;
    qreal scrollOffset() const override { return offset; }
    void scrollToOffset(qreal to) override { jumps << to; }
};

class BrowserActionsTest : public BrowserTest {
protected:
    void SetUp() override
    {
        BrowserTest::SetUp();
        attachBrowserList(home(), &list);
    }
    void TearDown() override
    {
        detachBrowserList(home(), &list);
        BrowserTest::TearDown();
    }
    // Volume 1 "Foto" with a/b/c/x.jpg three folders deep; a phone copy without a pin.
    void fillTree()
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Foto', '/', '/')"));
        exec(QStringLiteral("INSERT INTO files (id, hash, name, lat, lng) VALUES (1, 'h1', 'x.jpg', 45, 9), (2, 'h2', "
                            "'p.jpg', NULL, NULL)"));
        exec(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'v1', 'a/b/c/x.jpg', 1, 1),"
            " (2, 'phone', 'DCIM/p.jpg', 1, NULL)"));
    }
    void open() { drive(showLocationBrowser(home())); }
    void enter(const QString &label) { drive(openBrowserEntry(home(), entryNamed(label))); }

    FakeList list;
};

} // namespace

// Reopening after leaving three levels deep starts at the top; going back up restores
// the middle level's position after the next frame, and the top level's never.
TEST_F(BrowserActionsTest, ReopensAtTheTopAndRestoresTheMiddleLevelsScroll)
{
    fillTree();
    open();
    EXPECT_TRUE(home().browserOpen());
    EXPECT_TRUE(home().map().hideMapWebView());
    list.offset = 40; // the top level's position: never saved
    enter(QStringLiteral("Foto"));
    list.offset = 70;
    enter(QStringLiteral("a"));
    list.offset = 120;
    enter(QStringLiteral("b"));
    ASSERT_EQ(home().browserPath().size(), 3);

    focusMapWebView(home());
    EXPECT_FALSE(home().browserOpen());
    open();
    EXPECT_TRUE(home().browserPath().isEmpty());
    EXPECT_EQ(labels(), (QStringList{"Foto", "phone"}));

    list.offset = 0;
    enter(QStringLiteral("Foto"));
    list.offset = 70;
    enter(QStringLiteral("a"));
    list.offset = 120;
    enter(QStringLiteral("b"));
    drive(browserGoUp(home()));
    clock.runDue();
    EXPECT_EQ(list.jumps, QList<qreal>{120});
    drive(browserGoUp(home()));
    clock.runDue();
    EXPECT_EQ(list.jumps, (QList<qreal>{120, 70}));
    drive(browserGoUp(home()));
    clock.runDue();
    EXPECT_EQ(list.jumps.size(), 2); // back at the top: nothing restored
    EXPECT_TRUE(home().browserOpen());
    drive(browserGoUp(home()));
    EXPECT_FALSE(home().browserOpen());
    EXPECT_FALSE(home().map().hideMapWebView());
}

// A move of the map 1 s after opening keeps the browser; at 2 s it closes it, clears
// only-here and the count key, and the map page gets the focus 150 ms later.
TEST_F(BrowserActionsTest, MapMoveClosesTheBrowserAfterTheProgramsOwnMove)
{
    fillTree();
    home().map().markMapInitialized();
    open();
    enter(QStringLiteral("Foto"));
    toggleBrowserOnlyHere(home());
    waitFor([&] { return !home().browserLoading(); });
    ASSERT_EQ(home().browserCountKey(), 1);
    const qint64 stamp = *home().map().lastProgrammaticMoveAt();

    clock.advance(stamp + 1000 - clock.monotonicMs());
    closeBrowserOnMapMove(home());
    EXPECT_TRUE(home().browserOpen());

    clock.advance(1000);
    closeBrowserOnMapMove(home());
    EXPECT_FALSE(home().browserOpen());
    EXPECT_FALSE(home().browserOnlyHere());
    EXPECT_FALSE(home().browserCountKey().has_value());
    EXPECT_TRUE(scripts.isEmpty());
    clock.advance(149);
    EXPECT_TRUE(scripts.isEmpty());
    clock.advance(1);
    EXPECT_EQ(scripts, QStringList{"try{window.focus();}catch(e){}"});

    // Closed already: a later move does nothing more.
    closeBrowserOnMapMove(home());
    clock.advance(200);
    EXPECT_EQ(scripts.size(), 1);
}

// A file row whose pin the map knows selects it; a phone file without one does nothing.
TEST_F(BrowserActionsTest, FileRowSelectsItsPinOrDoesNothing)
{
    fillTree();
    MapPin pin;
    pin.id = QStringLiteral("h1");
    pin.name = QStringLiteral("x.jpg");
    home().map().setGpsPins({pin});
    open();
    enter(QStringLiteral("phone"));
    enter(QStringLiteral("DCIM"));
    drive(openBrowserFile(home(), entryNamed(QStringLiteral("p.jpg"))));
    EXPECT_FALSE(home().map().selectedPin().has_value());

    home().browser().setBrowserPath({});
    drive(loadLocationBrowser(home()));
    for (const char *level : {"Foto", "a", "b", "c"})
        enter(QString::fromLatin1(level));
    drive(openBrowserFile(home(), entryNamed(QStringLiteral("x.jpg"))));
    ASSERT_TRUE(home().map().selectedPin().has_value());
    EXPECT_EQ(home().map().selectedPin()->id, QStringLiteral("h1"));
}

// The scan button: a disk that is not mounted only gets the notice; a backup volume's
// pending deletions come before the reload; a running scan refuses; a failing scan
// still gives the slot back.
TEST_F(BrowserActionsTest, ScanFromTheBrowser)
{
    fillTree();
    open();
    const AppLocalizations &t = currentTexts();
    BrowserEntry row = volumeRow(1, QStringLiteral("Foto"), QStringLiteral("/"), true);

    drive(scanVolumeFromBrowser(home(), row));
    EXPECT_EQ(notices, QStringList{t.diskNotConnectedNamedText(QStringLiteral("Foto"))});
    EXPECT_TRUE(volumesState.scans.isEmpty());

    QDir().mkpath(mountBase(QStringLiteral("Foto")));
    home().volumes().mountVolume(1, mountBase(QStringLiteral("Foto/")));
    notices.clear();
    drive(scanVolumeFromBrowser(home(), row));
    EXPECT_TRUE(notices.isEmpty());
    ASSERT_EQ(volumesState.scans.size(), 1);
    EXPECT_EQ(
        volumesState.scans[0], QStringLiteral("1 %1 force=1 immediate=1").arg(mountBase(QStringLiteral("Foto/"))));
    EXPECT_EQ(safetyCalls, QStringList{"applyPendingDeletions 1"});
    EXPECT_FALSE(home().volumes().scanning());
    EXPECT_FALSE(home().browserLoading());

    home().volumes().markScanStarted();
    drive(scanVolumeFromBrowser(home(), row));
    EXPECT_EQ(notices, QStringList{t.scanAlreadyInProgressText()});
    EXPECT_EQ(volumesState.scans.size(), 1);
    home().volumes().markScanEnded();

    volumesState.throwOnScan = true;
    EXPECT_THROW(drive(scanVolumeFromBrowser(home(), row)), std::runtime_error);
    EXPECT_FALSE(home().volumes().scanning());
}

// Names from the catalogue are shown as written, never read as markup.
TEST_F(BrowserActionsTest, PanelShowsLabelsLiterally)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, '<i>x</i>', '/', '/')"));
    LocationBrowserPanel panel(home());
    open();
    ASSERT_FALSE(panel.showsLoading());
    ASSERT_EQ(panel.list()->rows().rowCount(), 1);
    EXPECT_EQ(panel.list()->rows().data(panel.list()->rows().index(0), Qt::DisplayRole).toString(),
        QStringLiteral("<i>x</i>"));
    // The volume row's scan button says what it does; the rest of the row says nothing.
    BrowserListView *list = panel.list();
    panel.resize(900, 500);
    const QRect row = list->visualRect(list->rows().index(0));
    const BrowserRowGeometry g = BrowserRowGeometry::of(row);
    EXPECT_EQ(list->tooltipAt(g.action.center()), currentTexts().scanThisVolumeText());
    EXPECT_TRUE(list->tooltipAt(g.name.center()).isEmpty());
    enter(QStringLiteral("<i>x</i>"));
    EXPECT_TRUE(panel.breadcrumb().endsWith(QStringLiteral(" › <i>x</i>")));
    EXPECT_TRUE(panel.backButton()->isVisibleTo(&panel));
    EXPECT_EQ(panel.countLabel()->textFormat(), Qt::PlainText);
}
