#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "kit/thumbnail_state.h"
#include "shell/dialog_steps.h"
#include "shell/home_fixture.h"
#include "shell/tools_menu.h"
#include "texts/app_localizations.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class ToolsMenuTest : public HomeScreenTest {
protected:
    QStringList ids()
    {
        QStringList out;
        for (const ToolsMenuEntry &e : showToolsMenu(*controller, AppLocalizations::of(nullptr)))
            out << (e.isSeparator() ? QStringLiteral("-") : e.id());
        return out;
    }
    // Runs a command to its end, moving the manual clock for its waits.
    void run(const QString &id)
    {
        bool done = false;
        std::exception_ptr error;
        auto task = [&]() -> QCoro::Task<> {
            try {
                co_await runToolsAction(*controller, *commands, id);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        auto t = task();
        for (int i = 0; i < 50 && !done; ++i)
            clock.advance(100);
        ASSERT_TRUE(done) << id.toStdString();
        lastError = error;
    }
    void mountVolume(
        qint64 id, const QString &label, const QString &root, std::optional<QString> scanFrom, bool ignored = false)
    {
        StartupVolume v;
        v.id = id;
        v.label = label;
        v.scanFrom = scanFrom;
        v.ignored = ignored;
        catalogueState.volumes << v;
        if (!root.isEmpty())
            controller->volumes().mountVolume(id, root);
    }
    std::exception_ptr lastError;
};

} // namespace

// The menu lists its fifteen ids in order with two separators; reset_alerts only while there is something to reset.
TEST_F(ToolsMenuTest, EntriesInOrderWithResetAlertsOnlyUnderItsCondition)
{
    HomeController &c = makeStarted();
    const QStringList base = {"volumes", "scan", "index_folder", "thumb", "mirror_folders", "dupes", "integrity", "-",
        "export_log", "mac_update", "db", "tags", "-", "usb", "import_usb", "pair"};
    EXPECT_EQ(ids(), base);

    c.safety().showWarnings(2, 7, std::nullopt, std::nullopt, std::nullopt);
    QStringList withReset = base;
    withReset.insert(12, QStringLiteral("reset_alerts"));
    EXPECT_EQ(ids(), withReset);
    c.safety().setWarningsDismissed(true);
    EXPECT_EQ(ids(), base);
    c.safety().setWarningsDismissed(false);
    c.safety().showWarnings(0, 7, QStringLiteral("old"), std::nullopt, std::nullopt);
    EXPECT_EQ(ids(), withReset);

    // While a scan runs the scan entry shows the scanning label and the hourglass.
    c.volumes().markScanStarted();
    const auto entries = showToolsMenu(c, AppLocalizations::of(nullptr));
    EXPECT_EQ(entries[1].label, AppLocalizations::of(nullptr).scanningText());
    EXPECT_EQ(entries[1].icon, HomeIcon::Hourglass);
}

// "All files" rescans fully; "new files" (or the time-out) scans at once without a full rescan; no answer scans
// nothing.
TEST_F(ToolsMenuTest, ScanCommandMapsTheDialogAnswer)
{
    HomeController &c = makeStarted();
    mountVolume(1, QStringLiteral("Foto"), QStringLiteral("/media/u/Foto"), QStringLiteral("/"));
    mountVolume(2, QStringLiteral("Ignorato"), QStringLiteral("/media/u/Ign"), QStringLiteral("/"), true);
    mountVolume(3, QStringLiteral("Senza cartella"), QStringLiteral("/media/u/S"), std::nullopt);
    mountVolume(4, QStringLiteral("Staccato"), QString(), QStringLiteral("/"));

    commands->scanAnswer = std::nullopt;
    run(QStringLiteral("scan"));
    EXPECT_TRUE(volumesState.scans.isEmpty());
    EXPECT_FALSE(c.map().hideMapWebView());

    commands->scanAnswer = false;
    run(QStringLiteral("scan"));
    const QString expected
        = QStringLiteral("1 %1 force=1 immediate=1").arg(*c.volumes().mountedPath(1, QStringLiteral("/")));
    EXPECT_EQ(volumesState.scans, QStringList{expected});
    ASSERT_EQ(scanFlags.size(), 1);
    EXPECT_FALSE(scanFlags[0].fullRescan);
    EXPECT_FALSE(c.volumes().scanning());
    EXPECT_FALSE(c.map().hideMapWebView());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[Scan] \"Staccato\" non collegato — saltato")));

    volumesState.scans.clear();
    commands->scanAnswer = true;
    run(QStringLiteral("scan"));
    EXPECT_EQ(volumesState.scans, QStringList{expected});
    ASSERT_EQ(scanFlags.size(), 2);
    EXPECT_TRUE(scanFlags[1].fullRescan);
    // A scan already running makes the entry do nothing.
    volumesState.scans.clear();
    c.volumes().markScanStarted();
    run(QStringLiteral("scan"));
    EXPECT_TRUE(volumesState.scans.isEmpty());
    EXPECT_EQ(commands->calls.count(QStringLiteral("scanDialog")), 3);
}

// A scan or a dialog that throws leaves neither `scanning` nor `hideMapWebView` set.
TEST_F(ToolsMenuTest, ThrowingScanResetsItsFlags)
{
    HomeController &c = makeStarted();
    mountVolume(1, QStringLiteral("Foto"), QStringLiteral("/media/u/Foto"), QStringLiteral("/"));
    volumesState.throwOnScan = true;
    commands->scanAnswer = true;
    run(QStringLiteral("scan"));
    EXPECT_TRUE(lastError);
    EXPECT_FALSE(c.volumes().scanning());
    EXPECT_FALSE(c.map().hideMapWebView());

    commands->throwInDialog = true;
    run(QStringLiteral("scan"));
    EXPECT_TRUE(lastError);
    EXPECT_FALSE(c.map().hideMapWebView());
}

// The integrity dialog opens with the map hidden; the command returns while it is open, and
// the dialog shows the map again when it closes.
TEST_F(ToolsMenuTest, PreparedDialogOpensWithTheMapHidden)
{
    HomeController &c = makeStarted();
    run(QStringLiteral("integrity"));
    EXPECT_EQ(commands->calls, QStringList{QStringLiteral("verify hidden=1")});
    EXPECT_TRUE(c.map().hideMapWebView());
}

// Pairing starts only while no scan runs.
TEST_F(ToolsMenuTest, PairDuringAScanDoesNothing)
{
    HomeController &c = makeStarted();
    c.volumes().markScanStarted();
    run(QStringLiteral("pair"));
    EXPECT_TRUE(commands->calls.isEmpty());
    c.volumes().markScanFinished();
    run(QStringLiteral("pair"));
    EXPECT_EQ(commands->calls, QStringList{QStringLiteral("startPairing")});
}

// The thumbnail entry during a pass only asks the pass to stop; an unknown id does nothing.
TEST_F(ToolsMenuTest, ThumbDuringAPassOnlyStopsIt)
{
    HomeController &c = makeStarted();
    ThumbnailServiceProbe::setRunning(c.map().thumbnails(), true);
    run(QStringLiteral("thumb"));
    EXPECT_TRUE(c.map().thumbnailsCancelRequested());
    EXPECT_FALSE(c.map().hideMapWebView());
    run(QStringLiteral("no_such_entry"));
    EXPECT_TRUE(commands->calls.isEmpty());
}

// Resetting the alerts clears the warnings, stores today in both day settings and drops the issue list.
TEST_F(ToolsMenuTest, ResetAlertsStoresTodayAndDropsTheIssues)
{
    HomeController &c = makeStarted();
    clock.setEpochMs(QDateTime(QDate(2026, 3, 5), QTime(23, 30)).toMSecsSinceEpoch());
    c.safety().showWarnings(3, 7, QStringLiteral("old"), std::nullopt, std::nullopt);
    catalogueState.settings.insert(QStringLiteral("file_issues"), QStringLiteral("[]"));
    run(QStringLiteral("reset_alerts"));
    EXPECT_EQ(c.safety().staleVolumeCount(), 0);
    EXPECT_FALSE(c.safety().staleBackupWarning());
    EXPECT_TRUE(c.safety().warningsDismissed());
    EXPECT_EQ(catalogueState.settings.value(QStringLiteral("file_issues_notif_day")), QStringLiteral("2026-03-05"));
    EXPECT_EQ(catalogueState.settings.value(QStringLiteral("stale_dismissed_day")), QStringLiteral("2026-03-05"));
    EXPECT_FALSE(catalogueState.settings.contains(QStringLiteral("file_issues")));
}
