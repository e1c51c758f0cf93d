#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "kit/run_task.h"
#include "shell/dialog_steps.h"
#include "shell/shell_fakes.h"
#include "shell/window_setup.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QKeyEvent escapeDown(bool autoRepeat = false)
{
    return QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), autoRepeat);
}

class HomeControllerTest : public ControllerTest { };

} // namespace

// A fresh controller starts with the documented values and every busy field off.
TEST_F(HomeControllerTest, FreshControllerHasItsInitialValues)
{
    HomeController &c = make();
    EXPECT_FALSE(c.mounted());
    EXPECT_EQ(c.safety().backupWarnDays(), 7);
    EXPECT_EQ(c.safety().mirrorMinIntervalDays(), 1);
    EXPECT_EQ(c.safety().backupCountdown(), 3);
    EXPECT_TRUE(c.volumes().skipWhatsApp());
    EXPECT_EQ(c.browserSortKey(), QStringLiteral("name"));
    EXPECT_TRUE(c.browserSortAscending());
    EXPECT_EQ(c.map().areaLatMin(), -90);
    EXPECT_EQ(c.map().areaLatMax(), 90);
    EXPECT_EQ(c.map().areaLngMin(), -180);
    EXPECT_EQ(c.map().areaLngMax(), 180);
    const bool busy[] = {c.volumes().scanning(), c.volumes().firstScanRunning(), c.safety().backupRunning(),
        c.safety().mirrorRunning(), c.map().thumbnailsRunning(), c.map().hideMapWebView(), c.updateCheckRunning(),
        c.startupComplete(), c.isPhoneSyncActive(), c.hasSelection()};
    for (bool b : busy)
        EXPECT_FALSE(b);
    ASSERT_TRUE(c.firstScanDone());
    EXPECT_FALSE(c.firstScanDone()->isCompleted());
    EXPECT_TRUE(c.volumes().offerChain().isFinished());
    EXPECT_TRUE(c.dataDir().isEmpty());
}

// Escape asks both running jobs to stop; with nothing running it is consumed and
// changes nothing; key repeats and other keys are not handled.
TEST_F(HomeControllerTest, EscapeStopsRunningScanAndBackup)
{
    HomeController &c = make();
    EXPECT_TRUE(c.handleEscapeKey(escapeDown()));
    EXPECT_FALSE(c.volumes().scanCancelRequested());
    EXPECT_FALSE(c.safety().backupCancelRequested());

    c.volumes().markScanStarted();
    c.safety().setBackupRunning(true);
    EXPECT_FALSE(c.handleEscapeKey(escapeDown(true)));
    EXPECT_FALSE(c.handleEscapeKey(QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier)));
    EXPECT_FALSE(c.handleEscapeKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier)));
    EXPECT_FALSE(c.volumes().scanCancelRequested());

    EXPECT_TRUE(c.handleEscapeKey(escapeDown()));
    EXPECT_TRUE(c.volumes().scanCancelRequested());
    EXPECT_TRUE(c.safety().backupCancelRequested());
}

// A backup still waiting for the phone, the lock or its mirror is stopped too, and the
// calls waiting behind it are dropped.
TEST_F(HomeControllerTest, EscapeStopsABackupHoldingTheRunLock)
{
    HomeController &c = make();
    std::optional<BackupRunLock::Guard> guard = runTask(c.safety().backupRunLock().acquire(7));
    EXPECT_TRUE(c.handleEscapeKey(escapeDown()));
    EXPECT_TRUE(c.safety().backupCancelRequested());
    EXPECT_FALSE(runTask(c.safety().backupRunLock().acquire(8)).has_value());
}

// In geotag mode Escape only leaves geotag mode.
TEST_F(HomeControllerTest, EscapeInGeotagModeOnlyLeavesIt)
{
    HomeController &c = make();
    c.map().startGeotag(QStringLiteral("abc"));
    c.volumes().markScanStarted();
    c.safety().setBackupRunning(true);
    EXPECT_TRUE(c.handleEscapeKey(escapeDown()));
    EXPECT_FALSE(c.map().geotagActive());
    EXPECT_FALSE(c.map().geotagHash().has_value());
    EXPECT_FALSE(c.volumes().scanCancelRequested());
    EXPECT_FALSE(c.safety().backupCancelRequested());
}

// The application-wide handler sees Escape pressed in an open dialog, and the
// dialog still closes on it.
TEST_F(HomeControllerTest, EscapeInAnOpenDialogClosesItAndStopsTheScan)
{
    HomeController &c = make();
    c.start();
    c.volumes().markScanStarted();
    QDialog dialog;
    dialog.show();
    ASSERT_TRUE(dialog.windowHandle());
    QKeyEvent press = escapeDown();
    QCoreApplication::sendEvent(dialog.windowHandle(), &press);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(c.volumes().scanCancelRequested());
}

// A phone request counts as an active sync for 15 s, measured on the monotonic clock.
TEST_F(HomeControllerTest, PhoneSyncIsActiveForFifteenSeconds)
{
    HomeController &c = make();
    EXPECT_FALSE(c.isPhoneSyncActive());
    c.phone().notePhoneActivity(clock.monotonicMs());
    clock.advance(14'900);
    EXPECT_TRUE(c.isPhoneSyncActive());
    clock.advance(100);
    EXPECT_FALSE(c.isPhoneSyncActive());
}

// The menu has exactly the two items and the separator; "Apri Corvanta" and a
// primary click show the window.
TEST_F(HomeControllerTest, TrayMenuShowsTheWindow)
{
    HomeController &c = make();
    c.start();
    clock.runDue();
    ASSERT_EQ(tray.items.size(), 3);
    EXPECT_EQ(tray.items[0].key, QStringLiteral("show"));
    EXPECT_EQ(tray.items[0].label, QStringLiteral("Apri Corvanta"));
    EXPECT_TRUE(tray.items[1].key.isEmpty());
    EXPECT_EQ(tray.items[2].key, QStringLiteral("quit"));
    EXPECT_EQ(tray.items[2].label, QStringLiteral("Esci"));
    EXPECT_EQ(tray.toolTip, QStringLiteral("Corvanta"));
    EXPECT_TRUE(tray.shown);
    EXPECT_TRUE(window.preventClose);

    tray.onChosen(QStringLiteral("show"));
    EXPECT_TRUE(window.visible);
    window.hide();
    tray.onPrimaryClick();
    EXPECT_TRUE(window.visible);
    tray.onChosen(QStringLiteral("unknown"));
    EXPECT_FALSE(window.destroyed);
}

// Closing hides the window while a tray exists; focus and restore each start a
// quick refresh; other window events do nothing.
TEST_F(HomeControllerTest, WindowEventsHideAndRefresh)
{
    HomeController &c = make();
    c.start();
    clock.runDue();
    window.show();
    window.close();
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.destroyed);

    window.emitEvent(WindowEvent::Focus);
    window.emitEvent(WindowEvent::Restore);
    window.emitEvent(WindowEvent::Blur);
    window.emitEvent(WindowEvent::Minimize);
    EXPECT_EQ(volumesState.quickRefreshes, 2);

    c.dispose();
    window.emitEvent(WindowEvent::Focus);
    EXPECT_EQ(volumesState.quickRefreshes, 2);
}

// A dialog that ends while another is still open leaves the map hidden (the web view
// would draw over the open one); the last one to close brings the map back.
TEST_F(HomeControllerTest, DialogEndingUnderAnOpenDialogKeepsTheMapHidden)
{
    HomeController &c = make();
    c.start();
    clock.runDue();
    ASSERT_TRUE(c.mounted());
    QDialog settings;
    markDialogOpen(c);
    settings.open();
    ASSERT_TRUE(corvanta::testing::spinUntil([] { return QGuiApplication::modalWindow() != nullptr; }));
    {
        MapHiddenGuard offer(c);
        markDialogOpen(c);
    }
    EXPECT_TRUE(c.map().hideMapWebView());
    settings.reject();
    onDialogClosed(c);
    EXPECT_FALSE(c.map().hideMapWebView());
}

// "Esci" during a scan: the scan is asked to stop and waited for, the catalogue is
// closed, then the window is destroyed (the host ends the program with code 0).
TEST_F(HomeControllerTest, QuitStopsTheScanClosesTheCatalogueAndDestroysTheWindow)
{
    HomeController &c = make();
    c.start();
    clock.runDue();
    ASSERT_TRUE(catalogueState.opened);
    volumesState.scanUntilCancelled = true;
    c.volumes().markScanStarted();
    runDetached([](HomeController &h) -> QCoro::Task<> {
        co_await h.volumes().scanVolume(1, QStringLiteral("/media/u/A"), {});
        h.volumes().markScanEnded();
    }(c));

    tray.onChosen(QStringLiteral("quit"));
    EXPECT_TRUE(c.volumes().scanCancelRequested());
    EXPECT_FALSE(window.destroyed);
    clock.advance(200);
    EXPECT_FALSE(c.volumes().scanning());
    EXPECT_TRUE(catalogueState.closed);
    EXPECT_TRUE(window.destroyed);
    EXPECT_FALSE(c.mounted());
}

// A job that never stops holds the quit back for 5 s at most.
TEST_F(HomeControllerTest, QuitWaitsAtMostFiveSecondsForAStuckJob)
{
    HomeController &c = make();
    c.start();
    clock.runDue();
    c.safety().setBackupRunning(true);
    runDetached(c.quitApp());
    clock.advance(4'900);
    EXPECT_FALSE(window.destroyed);
    clock.advance(200);
    EXPECT_TRUE(window.destroyed);
    EXPECT_TRUE(c.safety().backupCancelRequested());
}

// Without a tray closing the window quits, and a login launch shows the window.
TEST_F(HomeControllerTest, WithoutTrayCloseQuitsAndLoginLaunchShows)
{
    tray.available = false;
    HomeController &c = make();
    c.start();
    clock.runDue();
    EXPECT_TRUE(tray.items.isEmpty());
    window.show();
    window.close();
    clock.advance(100);
    EXPECT_TRUE(window.destroyed);

    FakeWindow other;
    runDetached(showOrHideAtLaunch(other, nullptr, false));
    EXPECT_TRUE(other.visible);
}

// After disposal the ticks change nothing and no redraw is requested.
TEST_F(HomeControllerTest, DisposalStopsTimersAndAsksJobsToStop)
{
    HomeController &c = make();
    int redraws = 0;
    QObject::connect(&c, &HomeController::changed, [&redraws] { ++redraws; });
    c.start();
    clock.runDue();
    catalogueState.files = 5;
    c.dispose();
    const int before = redraws;
    clock.advance(30'000);
    EXPECT_EQ(c.fileCount(), 0);
    EXPECT_EQ(c.startupHintIndex(), 0);
    EXPECT_EQ(redraws, before);
    EXPECT_TRUE(c.volumes().scanCancelRequested());
    EXPECT_TRUE(c.safety().backupCancelRequested());
    EXPECT_TRUE(catalogueState.closed);
    EXPECT_TRUE(window.listeners.isEmpty());
}
