/*
 * Checks how the program's window is set up at launch: the flag for starting minimised, the normal
 * frame, and whether the window is shown at all. The window tests use a real `QMainWindow` behind
 * `QtWindowControl`, run the set-up task to its end and then read the window's state.
 */
#include <QMainWindow>

#include <gtest/gtest.h>

#include "host/host_channel.h"
#include "host/qt_window_control.h"
#include "kit/run_task.h"
#include "platform/app_channel.h"
#include "shell/window_setup.h"

using namespace corvanta;
using corvanta::testing::runTask;
using corvanta::testing::spinUntil;

namespace {

// Gives the same reply to whatever is asked and ignores the arguments. The last method name is
// kept, so that a test can check which question was put.
class FixedChannel final : public AppChannel {
public:
    explicit FixedChannel(ChannelReply reply)
        : m_reply(std::move(reply))
    { }
    ChannelReply invoke(const QString &method, const QVariant &) override
    {
        lastMethod = method;
        return m_reply;
    }
    QString lastMethod;

private:
    ChannelReply m_reply;
};

} // namespace

TEST(MinimizedFlag, OnlyTheExactWordCounts)
{
    struct Case {
        QStringList args;
        bool expected;
    };
    // The flag may stand anywhere among the arguments, but other capitals, a single dash or an
    // added value do not count.
    const Case cases[] = {
        {{"corvanta"}, false},
        {{"corvanta", "--minimized"}, true},
        {{"corvanta", "--verbose", "--minimized", "x"}, true},
        {{"corvanta", "--Minimized"}, false},
        {{"corvanta", "-minimized"}, false},
        {{"corvanta", "--minimized=1"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        EXPECT_EQ(hasMinimizedFlag(c.args), c.expected);
    }
}

// A window left maximised or full screen comes back in its normal frame, titled and limited.
TEST(WindowSetup, NormalisesSizesAndTitlesTheWindow)
{
    QMainWindow window;
    host::QtWindowControl control(&window);
    // Starts from the state that has to be undone; a fresh window would pass the maximised check
    // without any work.
    window.showMaximized();
    bool readyCalled = false;
    runTask(windowOptions(control, [&]() -> QCoro::Task<> {
        readyCalled = true;
        co_return;
    }));
    EXPECT_TRUE(readyCalled);
    EXPECT_FALSE(window.isMaximized());
    EXPECT_EQ(window.size(), QSize(1400, 900));
    EXPECT_EQ(window.minimumSize(), QSize(900, 600));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvanta b245"));
    // 500 by 300 lies below the minimum in both directions, so the window has to stay at 900 by
    // 600 or more.
    window.resize(500, 300);
    EXPECT_GE(window.width(), 900);
    EXPECT_GE(window.height(), 600);
}

// Only a true answer hides the window; null, errors and missing handlers show it.
TEST(WindowSetup, LoginLaunchAnswerDecidesVisibility)
{
    struct Case {
        const char *name;
        ChannelReply reply;
        bool visible;
    };
    // The "text" case matters because `QVariant` converts the string "true" to true: a plain
    // `toBool` would hide the window, so the reply's type has to count too.
    const Case cases[] = {
        {"true", ChannelReply::success(true), false},
        {"false", ChannelReply::success(false), true},
        {"null", ChannelReply::success(QVariant()), true},
        {"text", ChannelReply::success(QStringLiteral("true")), true},
        {"error", ChannelReply::error("x", "y"), true},
        {"not implemented", ChannelReply::notImplemented(), true},
    };
    for (const Case &c : cases) {
        QMainWindow window;
        host::QtWindowControl control(&window);
        FixedChannel channel(c.reply);
        runTask(showOrHideAtLaunch(control, &channel));
        EXPECT_EQ(channel.lastMethod, QStringLiteral("launchedAtLogin"));
        EXPECT_EQ(window.isVisible(), c.visible) << c.name;
    }
    // With no channel there is nobody to ask, and the window is shown as well.
    QMainWindow window;
    host::QtWindowControl control(&window);
    runTask(showOrHideAtLaunch(control, nullptr));
    EXPECT_TRUE(window.isVisible());
}
