#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "dialogs/feature_tour.h"
#include "shell/control_panel.h"
#include "shell/dashboard.h"
#include "shell/home_fixture.h"
#include "shell/small_elements.h"
#include "shell/unsafe_file_row.h"
#include "shell/warning_banners.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class HomeLayoutTest : public HomeScreenTest { };

int countLines(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace

// Before the start-up ends only the start-up view shows, whatever else is set.
TEST_F(HomeLayoutTest, StartupViewHidesPanelAndBanners)
{
    HomeController &c = makeStarted();
    c.safety().showBackupCountdown(3);
    c.safety().setTrashNotice(QStringLiteral("3 file nel Cestino"));
    c.toggleStartupHint();
    HomeLayout &l = layout();
    l.show();
    EXPECT_TRUE(l.showsStartupView());
    EXPECT_FALSE(l.controlPanel()->isVisible());
    EXPECT_FALSE(l.banners()->isVisible());
    EXPECT_TRUE(l.startupHint()->text().startsWith(QStringLiteral("Puoi sempre cambiare idea dopo")));

    c.setStartupCompleteForTesting(true);
    EXPECT_FALSE(l.showsStartupView());
    EXPECT_TRUE(l.controlPanel()->isVisible());
}

// With all five conditions the strip shows banners 1, 3, 4, 5; ending the countdown brings banner 2 back in its place.
TEST_F(HomeLayoutTest, BannersKeepTheirOrderAndTheCountdownHidesTheStaleWarning)
{
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    SafetyPart &s = c.safety();
    s.showBackupCountdown(3);
    s.showWarnings(
        0, 7, QStringLiteral("Nessun backup da 9 giorni"), QStringLiteral("Disco archivio quasi pieno"), std::nullopt);
    s.setTrashNotice(QStringLiteral("2 file spostati nel Cestino"));
    s.setBackupHint(QStringLiteral("5 file solo sul disco di backup"));
    HomeLayout &l = layout();
    l.show();
    using B = BannerKind;
    EXPECT_EQ(l.banners()->shown(), (QList<B>{B::BackupCountdown, B::ArchiveDisk, B::Trash, B::BackupHint}));

    // A tap on the countdown banner cancels it.
    QTest::mouseClick(l.banners()->banner(B::BackupCountdown), Qt::LeftButton);
    EXPECT_FALSE(s.backupCountdownActive());
    EXPECT_EQ(l.banners()->shown(), (QList<B>{B::StaleBackup, B::ArchiveDisk, B::Trash, B::BackupHint}));

    // The trash text opens the Trash; a tap on the stale banner hides it.
    auto *openTrash = l.banners()->banner(B::Trash)->findChild<QWidget *>(QStringLiteral("openTrash"));
    ASSERT_NE(openTrash, nullptr);
    auto *trashText = openTrash->findChild<QLabel *>();
    ASSERT_NE(trashText, nullptr);
    EXPECT_TRUE(trashText->text().endsWith(QStringLiteral("  (tocca per aprire il Cestino)")));
    QTest::mouseClick(openTrash, Qt::LeftButton);
    EXPECT_EQ(commands->calls.last(), QStringLiteral("openSystemTrash"));
    QTest::mouseClick(l.banners()->banner(B::StaleBackup), Qt::LeftButton);
    EXPECT_FALSE(s.staleBackupWarning().has_value());
    EXPECT_EQ(l.banners()->shown(), (QList<B>{B::ArchiveDisk, B::Trash, B::BackupHint}));
}

// Which regions the body row has follows the browser, map and selected-pin table.
TEST_F(HomeLayoutTest, BodyRowFollowsBrowserMapAndSelection)
{
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    HomeLayout &l = layout();
    l.show();
    using P = HomeLayout::RightPane;
    struct Row {
        bool browser, map, firstScan, selected;
        bool mapColumn;
        P pane;
    };
    const Row rows[] = {
        {true, true, false, false, false, P::LocationBrowser},
        {false, false, false, true, false, P::DetailPanel},
        {false, false, false, false, false, P::FileList},
        {false, true, false, true, true, P::DetailPanel},
        {false, true, false, false, true, P::FileList},
        {false, false, true, false, true, P::FileList},
    };
    for (const Row &r : rows) {
        c.redraw([&] {
            if (r.browser)
                c.browser().openBrowser();
            else
                c.browser().leaveBrowser();
            c.map().setShowMapPanel(r.map);
            c.volumes().setFirstScanRunning(r.firstScan);
            c.map().selectPin(r.selected ? std::optional<MapPin>(pin(QStringLiteral("a.jpg"))) : std::nullopt);
        });
        EXPECT_EQ(l.showsMapColumn(), r.mapColumn) << r.browser << r.map << r.firstScan << r.selected;
        EXPECT_EQ(l.rightPane(), r.pane);
        EXPECT_EQ(l.rightPaneWidth(), r.mapColumn ? 440 : -1);
    }
    // The first scan leaves the map's status line empty.
    EXPECT_TRUE(l.mapStatusLine().isEmpty());
}

// While the first scan runs, the feature tour without a close button fills the map's
// cell; it goes when the scan ends.
TEST_F(HomeLayoutTest, FirstScanShowsTheTourInTheMapCell)
{
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    HomeLayout &l = layout();
    l.show();
    c.redraw([&] { c.volumes().setFirstScanRunning(true); });
    auto *tour = l.findChild<FeatureTour *>(QStringLiteral("firstScanTour"));
    ASSERT_NE(tour, nullptr);
    EXPECT_EQ(tour->closeButton(), nullptr);
    EXPECT_TRUE(tour->isVisibleTo(&l));
    c.redraw([&] { c.volumes().setFirstScanRunning(false); });
    EXPECT_EQ(l.findChild<FeatureTour *>(QStringLiteral("firstScanTour")), nullptr);
}

// The display-state text de-duplicates the log line; the media filter and a new first name change it.
TEST_F(HomeLayoutTest, DisplayPinsLogsOncePerChangeOfState)
{
    // The offscreen platform's own warnings also reach the log, so the newest
    // "[displayPins]" line is looked up rather than the newest line.
    const auto lastDisplayPinsLine = [this] {
        const QStringList lines = logMessages().filter(QStringLiteral("[displayPins]"));
        return lines.isEmpty() ? QString() : lines.last();
    };
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    c.map().setRecentFiles({pin(QStringLiteral("b.mp4"), QStringLiteral("video")), pin(QStringLiteral("a.jpg"))});
    HomeLayout &l = layout();
    l.show();
    c.redraw([] {});
    c.redraw([] {});
    EXPECT_EQ(countLines(logMessages(), QStringLiteral("[displayPins]")), 1);
    EXPECT_TRUE(logMessages().contains(
        QStringLiteral("[displayPins] isDefaultMode=true showOnlyUnsafe=false textSearchActive=false mapFiltered=false "
                       "showMapPanel=false recentFiles.len=2 filteredPins.len=0 displayPins.first=b.mp4")));
    EXPECT_EQ(l.listShape(), HomeLayout::ListShape::Pins);
    EXPECT_TRUE(l.showsDashboard());

    c.search().setMediaTypeFilter(0);
    EXPECT_EQ(countLines(logMessages(), QStringLiteral("[displayPins]")), 2);
    EXPECT_TRUE(lastDisplayPinsLine().endsWith(QStringLiteral("displayPins.first=a.jpg")));

    QList<MapPin> renamed = c.map()._recentFiles();
    renamed[1].name = QStringLiteral("c.jpg");
    c.map().setRecentFiles(renamed);
    EXPECT_EQ(countLines(logMessages(), QStringLiteral("[displayPins]")), 3);

    // Filtered to nothing: the empty shape, logged with "(vuoto)".
    c.search().setMediaTypeFilter(3);
    EXPECT_EQ(l.listShape(), HomeLayout::ListShape::Empty);
    EXPECT_TRUE(lastDisplayPinsLine().endsWith(QStringLiteral("displayPins.first=(vuoto)")));
    EXPECT_EQ(l.emptyMessage(), QStringLiteral("Per ora nessun file con GPS"));
}

// The empty list tells what is going on: a phone sync alone, a blank search, pins elsewhere on the map.
TEST_F(HomeLayoutTest, EmptyListMessages)
{
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    HomeLayout &l = layout();
    l.show();
    c.phone().notePhoneActivity(clock.monotonicMs());
    EXPECT_EQ(l.emptyMessage(), QStringLiteral("Sincronizzazione con il telefono in corso…"));
    c.safety().setMirrorRunning(true);
    EXPECT_EQ(l.emptyMessage(), QStringLiteral("Copia in corso sul disco di backup…"));
    c.redraw([&] {
        c.safety().setMirrorRunning(false);
        c.phone().notePhoneActivity(std::nullopt);
        c.search().setTextSearchActive(true);
        c.search().setSearchText(QStringLiteral("   "));
    });
    EXPECT_EQ(l.emptyMessage(), QStringLiteral("Nessun risultato"));
    c.search().setSearchText(QStringLiteral("  mare "));
    EXPECT_EQ(l.emptyMessage(), QStringLiteral("Nessun risultato per \"mare\""));
    c.redraw([&] {
        c.search().setTextSearchActive(false);
        c.map().setGpsPins({pin(QStringLiteral("x.jpg"))});
    });
    EXPECT_EQ(l.emptyMessage(), QStringLiteral("Seleziona un'area sulla mappa"));
}

// Selection and unsafe counts use their singular forms for one file; the unsafe list header does not.
TEST_F(HomeLayoutTest, SingularFormsAndTheUnsafeList)
{
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    c.map().setRecentFiles({pin(QStringLiteral("a.jpg"))});
    c.setFileSelection({QStringLiteral("a.jpg")});
    HomeLayout &l = layout();
    l.show();
    c.redraw([] {});
    EXPECT_EQ(l.selectionText(), QStringLiteral("1 selezionato"));
    c.redraw([&] {
        c.clearFileSelection();
        c.map().setShowMapPanel(true);
        c.map().setUnsafeFileCount(1);
    });
    EXPECT_TRUE(l.mapStatusLine().endsWith(QStringLiteral("· 1 non ancora salvato")));

    c.redraw([&] {
        c.map().setShowOnlyUnsafe(true);
        c.map().setUnsafeFiles({QVariantMap{{QStringLiteral("name"), QStringLiteral("<img src=x>.jpg")}}});
    });
    EXPECT_EQ(l.listShape(), HomeLayout::ListShape::UnsafeList);
    EXPECT_EQ(l.unsafeList()->rows().size(), 1);
    bool header = false;
    for (QLabel *label : l.findChildren<QLabel *>()) {
        header |= label->text() == QStringLiteral("1 file non ancora salvati");
        if (label->text().startsWith(QStringLiteral("<img"))) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_TRUE(header);
}

// The backup overlay covers the map only while a backup runs, and its stop asks the running jobs to stop.
TEST_F(HomeLayoutTest, BackupOverlayOnlyDuringABackup)
{
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    c.map().setShowMapPanel(true);
    c.volumes().markScanStarted();
    HomeLayout &l = layout();
    l.show();
    c.redraw([] {});
    EXPECT_FALSE(l.showsBackupOverlay());
    c.safety().setBackupRunning(true);
    EXPECT_TRUE(l.showsBackupOverlay());
    auto *stop = l.findChild<QWidget *>(QStringLiteral("backupOverlay"))->findChild<QToolButton *>();
    ASSERT_NE(stop, nullptr);
    stop->click();
    EXPECT_TRUE(c.volumes().scanCancelRequested());
    EXPECT_TRUE(c.safety().backupCancelRequested());
}

// A language switch re-reads the screen's texts without a redraw of the controller.
TEST_F(HomeLayoutTest, FollowsTheLanguageSwitch)
{
    LocalizationScope &scope = LocalizationScope::instance();
    scope.setLocaleOverride(QStringLiteral("en"));
    HomeController &c = makeStarted();
    c.setStartupCompleteForTesting(true);
    c.map().setRecentFiles({pin(QStringLiteral("a.jpg"))});
    HomeLayout &l = layout();
    l.show();
    c.redraw([] {});
    const QString english = l.dashboard()->lastBackupCard()->title();
    scope.setLocaleOverride(QStringLiteral("de"));
    QCoreApplication::processEvents();
    const QString german = l.dashboard()->lastBackupCard()->title();
    EXPECT_EQ(german, AppLocalizations::of(nullptr).lastBackupText());
    EXPECT_NE(german, english);
    scope.setLocaleOverride(std::nullopt);
}
