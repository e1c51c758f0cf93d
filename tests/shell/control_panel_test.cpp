#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "kit/thumbnail_state.h"
#include "shell/backup_now_button.h"
#include "shell/control_panel.h"
#include "shell/home_fixture.h"
#include "texts/app_localizations.h"
#include "volumes/scan_host.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class ControlPanelTest : public HomeScreenTest {
protected:
    ControlPanel &panel()
    {
        if (!m_panel) {
            m_panel = std::make_unique<ControlPanel>(*controller, commands);
            m_panel->resize(1400, 120);
            m_panel->show();
            QObject::connect(controller.get(), &HomeController::changed, m_panel.get(), &ControlPanel::sync);
        }
        return *m_panel;
    }
    void TearDown() override
    {
        m_panel.reset();
        HomeScreenTest::TearDown();
    }
    std::unique_ptr<ControlPanel> m_panel;
};

} // namespace

// The backup line shows the progress text with its percentage and a bar at the done share; without a total it is
// indeterminate.
TEST_F(ControlPanelTest, BackupLineProgress)
{
    HomeController &c = makeStarted();
    ControlPanel &p = panel();
    const AppLocalizations &t = AppLocalizations::of(nullptr);
    EXPECT_FALSE(p.backupLine()->isVisible());
    c.safety().setBackupRunning(true);
    EXPECT_EQ(p.backupLine()->text(), t.backupInProgressText());
    EXPECT_FALSE(p.backupLine()->progress().has_value());

    BackupProgress progress;
    progress.totalCount = 10;
    progress.doneCount = 5;
    progress.sourceLabel = QStringLiteral("Foto");
    progress.currentFile = QString(80, QLatin1Char('x'));
    c.safety().showBackupProgress(progress);
    EXPECT_TRUE(p.backupLine()->text().startsWith(
        t.backupProgressText(5, 10, QStringLiteral("50")) + QStringLiteral("  (Foto)  —  ")));
    EXPECT_TRUE(
        p.backupLine()->text().endsWith(QString(41, QLatin1Char('x')) + QChar(0x2026) + QString(28, QLatin1Char('x'))));
    ASSERT_TRUE(p.backupLine()->progress().has_value());
    EXPECT_DOUBLE_EQ(*p.backupLine()->progress(), 0.5);
    EXPECT_EQ(p.reservedHeight(), 56 + 24);

    // The stop button only asks the backup to stop.
    p.backupLine()->stopButton()->click();
    EXPECT_TRUE(c.safety().backupCancelRequested());
    EXPECT_TRUE(c.safety().backupRunning());
}

// The chip reads "all safe" and does nothing with no unsafe file; with one it uses the singular and opens the unsafe
// view.
TEST_F(ControlPanelTest, StatusChip)
{
    HomeController &c = makeStarted();
    ControlPanel &p = panel();
    const AppLocalizations &t = AppLocalizations::of(nullptr);
    EXPECT_TRUE(p.chip()->text().endsWith(t.allFilesSafeText()));
    p.chip()->click();
    EXPECT_TRUE(commands->calls.isEmpty());
    c.redraw([&] { c.map().setUnsafeFileCount(1); });
    EXPECT_TRUE(p.chip()->text().endsWith(t.filesNotYetSavedText(1)));
    p.chip()->click();
    EXPECT_EQ(commands->calls, QStringList{QStringLiteral("toggleShowOnlyUnsafe")});
}

// A pill appearing, however long its text, moves neither the backup-now control nor the
// buttons after it: the pills have a slot of their own, and a long text is cut with its
// whole in the tooltip.
TEST_F(ControlPanelTest, PillsMoveNoButton)
{
    HomeController &c = makeStarted();
    ControlPanel &p = panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
    const auto xOf = [&](QWidget *w) { return w->mapTo(&p, QPoint()).x(); };
    const int backupNow = xOf(p.backupNowButton());
    const int tools = xOf(p.toolsButton());
    const QString text = QStringLiteral("\U0001F4E5 ") + QString(120, QLatin1Char('x'));
    c.redraw([&] { c.phone().setUsbImportStatusText(text); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(p.usbPill()->isVisible());
    EXPECT_EQ(xOf(p.backupNowButton()), backupNow);
    EXPECT_EQ(xOf(p.toolsButton()), tools);
    EXPECT_NE(p.usbPill()->text(), text);
    EXPECT_EQ(p.usbPill()->toolTip(), text);
    c.redraw([&] { c.phone().setUsbImportStatusText(std::nullopt); });
    QCoreApplication::processEvents();
    EXPECT_EQ(xOf(p.backupNowButton()), backupNow);
}

// During a thumbnail pass neither the countdown nor the result pill shows; "Non ora" only ends the countdown.
TEST_F(ControlPanelTest, ThumbnailLineCountdownAndPause)
{
    HomeController &c = makeStarted();
    ControlPanel &p = panel();
    ThumbnailService &thumbs = c.map().thumbnails();
    c.redraw([&] {
        ThumbnailServiceProbe::setCountdown(thumbs, 4);
        ThumbnailServiceProbe::setStatusText(thumbs, QStringLiteral("120 miniature"));
    });
    EXPECT_TRUE(p.countdownLine()->isVisible());
    c.redraw([&] { ThumbnailServiceProbe::setRunning(thumbs, true); });
    EXPECT_FALSE(p.countdownLine()->isVisible());
    EXPECT_TRUE(p.thumbnailLine()->isVisible());
    c.redraw([&] { ThumbnailServiceProbe::setRunning(thumbs, false); });
    for (QToolButton *b : p.countdownLine()->findChildren<QToolButton *>()) {
        if (b->text() == QStringLiteral("Non ora"))
            b->click();
    }
    EXPECT_EQ(c.map().thumbnailCountdown(), 0);
    EXPECT_FALSE(p.countdownLine()->isVisible());

    // The pause line under a paused scan resumes it on a tap.
    c.volumes().markScanStarted();
    c.volumes().scanHost().progress().showPause(QStringLiteral("In attesa che il computer sia inattivo"));
    EXPECT_TRUE(p.pauseLine()->isVisible());
    EXPECT_EQ(p.reservedHeight(), 56 + 46);
    QTest::mouseClick(p.pauseLine(), Qt::LeftButton);
    EXPECT_TRUE(c.volumes().startNowRequested());
    EXPECT_TRUE(c.volumes().pauseText().isEmpty());
}

// The recentre button disappears while a dialog hides the map; the tools dot follows the undismissed warnings.
TEST_F(ControlPanelTest, RecentreAndDots)
{
    HomeController &c = makeStarted();
    ControlPanel &p = panel();
    c.redraw([&] {
        c.map().setShowMapPanel(true);
        c.map().markMapInitialized();
    });
    EXPECT_TRUE(p.recentreButton()->isVisible());
    c.redraw([&] { c.map().setHideMapWebView(true); });
    EXPECT_FALSE(p.recentreButton()->isVisible());

    EXPECT_FALSE(p.toolsButton()->hasDot());
    c.safety().showWarnings(0, 7, QStringLiteral("old"), std::nullopt, std::nullopt);
    EXPECT_TRUE(p.toolsButton()->hasDot());
    EXPECT_FALSE(p.browserButton()->hasDot());
    c.safety().markWarningsDismissed();
    EXPECT_FALSE(p.toolsButton()->hasDot());
}

// The counter exports search results on a right click or a long press, only during a search with results.
TEST_F(ControlPanelTest, CounterExportsOnlyDuringASearchWithResults)
{
    HomeController &c = makeStarted();
    ControlPanel &p = panel();
    QTest::mouseClick(p.counter(), Qt::RightButton);
    EXPECT_TRUE(p.counter()->toolTip().isEmpty());
    c.search().setTextSearchActive(true);
    EXPECT_FALSE(p.counter()->toolTip().isEmpty());
    QTest::mouseClick(p.counter(), Qt::RightButton);
    EXPECT_TRUE(commands->calls.isEmpty());

    c.redraw([&] { c.map().setFilteredPins({pin(QStringLiteral("a.jpg"))}); });
    QTest::mouseClick(p.counter(), Qt::RightButton);
    QTest::mousePress(p.counter(), Qt::LeftButton);
    clock.advance(600);
    QTest::mouseRelease(p.counter(), Qt::LeftButton);
    EXPECT_EQ(commands->calls.count(QStringLiteral("exportSearchResults")), 2);
}
