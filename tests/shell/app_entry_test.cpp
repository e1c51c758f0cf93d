#include <QMainWindow>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "core/log_service.h"
#include "kit/manual_clock.h"
#include "kit/temp_home.h"
#include "platform/app_channel.h"
#include "platform/desktop_services.h"
#include "platform/window_control.h"
#include "shell/app_entry.h"

using namespace corvanta;

namespace {

// Records the window operations in order.
class RecordingWindow final : public WindowControl {
public:
    QStringList calls;
    // Follows the latest show or hide, so it gives the end state, while the call list also reveals
    // a window that was shown only briefly.
    bool visible = false;

    // Finishes without suspending, as does the wait below, so the set-up never stalls on the
    // window and time passes only through the clock.
    QCoro::Task<> initialise() override
    {
        calls << "initialise";
        co_return;
    }
    QCoro::Task<> waitUntilReadyToShow() override
    {
        calls << "ready";
        co_return;
    }
    bool isFullScreen() const override { return false; }
    bool isMaximized() const override { return false; }
    bool isMinimized() const override { return false; }
    bool isVisible() const override { return visible; }
    void setFullScreen(bool) override { calls << "fullscreen"; }
    void unmaximize() override { calls << "unmaximize"; }
    void restore() override { calls << "restore"; }
    void setSize(int w, int h) override { calls << QStringLiteral("size %1x%2").arg(w).arg(h); }
    void setMinimumSize(int w, int h) override { calls << QStringLiteral("min %1x%2").arg(w).arg(h); }
    void setSkipTaskbar(bool) override { calls << "skip"; }
    void setTitle(const QString &t) override { calls << "title " + t; }
    void show() override
    {
        calls << "show";
        visible = true;
    }
    void hide() override
    {
        calls << "hide";
        visible = false;
    }
    // The operations from here on leave no trace in the list, so a test can't tell whether they
    // were called.
    void focus() override { }
    void close() override { }
    void destroy() override { }
    void setPreventClose(bool) override { }
    void addListener(WindowListener *) override { }
    void removeListener(WindowListener *) override { }
};

// Reports a tray as present and ignores everything sent to it.
class AvailableTray final : public TrayPresence {
public:
    bool isAvailable() const override { return true; }
    void setIcon(const QIcon &) override { }
    void setToolTip(const QString &) override { }
    void setMenu(const QList<TrayMenuItem> &, std::function<void(const QString &)>) override { }
    void show() override { }
    void remove() override { }
};

// Gives the same boolean to every call, whatever method is asked for; start passes the login
// launch flag through it.
class AnswerChannel final : public AppChannel {
public:
    explicit AnswerChannel(bool answer)
        : m_answer(answer)
    { }
    ChannelReply invoke(const QString &, const QVariant &) override { return ChannelReply::success(m_answer); }

private:
    bool m_answer;
};

class AppEntryTest : public ::testing::Test {
protected:
    void SetUp() override { LogService::resetForTesting(); }
    void TearDown() override { LogService::resetForTesting(); }

    void start(const QStringList &arguments, bool loginLaunch)
    {
        // Kept in the fixture rather than in start, because the detached task still needs the
        // channel after start has returned.
        channel = std::make_unique<AnswerChannel>(loginLaunch);
        HostServices services;
        services.window = &mainWindow;
        services.windowControl = &window;
        services.channel = channel.get();
        services.tray = &tray;
        runDetached(appMain(services, arguments));
    }

    // Members are destroyed in reverse order, so the channel, tray and windows go first and the
    // clock and home outlast them.
    corvanta::testing::TempHome home;
    corvanta::testing::ManualClock clock;
    QMainWindow mainWindow;
    RecordingWindow window;
    AvailableTray tray;
    std::unique_ptr<AnswerChannel> channel;
};

} // namespace

// "--minimized" delays the window set-up by 3 s and changes nothing else.
TEST_F(AppEntryTest, MinimizedWaitsThreeSecondsBeforeTheWindowSetUp)
{
    start({"corvanta", "--minimized"}, false);
    // One millisecond short of the delay: not even initialise may have run. The next step reaches
    // exactly 3000 ms.
    clock.advance(2999);
    EXPECT_TRUE(window.calls.isEmpty());
    clock.advance(1);
    // The home controller's start hook titles the window once more after the set-up.
    EXPECT_EQ(window.calls,
        (QStringList{"initialise", "ready", "size 1400x900", "min 900x600", "skip", "title Corvanta b245", "show",
            "title Corvanta b245"}));
    EXPECT_TRUE(mainWindow.centralWidget() != nullptr);
}

// Without the flag the window is set up at once; a login launch keeps it hidden.
TEST_F(AppEntryTest, LoginLaunchStaysHidden)
{
    start({"corvanta"}, true);
    // Runs what is due without moving time, so a set-up that waited even 1 ms would leave the list
    // without "hide".
    clock.runDue();
    EXPECT_TRUE(window.calls.contains(QStringLiteral("hide")));
    // Needed beside the visible check, which would also pass if the window had been shown and then
    // hidden again.
    EXPECT_FALSE(window.calls.contains(QStringLiteral("show")));
    EXPECT_FALSE(window.visible);
}
