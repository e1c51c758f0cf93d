#include <QFile>
#include <QTemporaryDir>

#include <exception>
#include <optional>

#include <gtest/gtest.h>

#include "core/tool_runner.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Keeps a run going on the event loop while the test moves the manual clock.
struct PendingRun {
    std::optional<ToolRunResult> result;
    std::exception_ptr error;
    bool done = false;
};

QCoro::Task<> track(QCoro::Task<ToolRunResult> task, PendingRun &run)
{
    try {
        run.result = co_await std::move(task);
    } catch (...) {
        run.error = std::current_exception();
    }
    run.done = true;
}

const QString kShell = QStringLiteral("/bin/sh");

} // namespace

// Exit codes and both streams come back as the tool left them; an argument holding
// blanks, quotes and ";" reaches the tool as one argv entry, never through a shell.
TEST(ToolRunner, ExitCodeStreamsAndArguments)
{
    {
        const ToolRunResult ok = runTask(runProcessWithTimeout(
            kShell, {QStringLiteral("-c"), QStringLiteral("printf 'out'; printf '\\377bad' >&2; exit 0")}));
        EXPECT_EQ(ok.exitCode, 0);
        EXPECT_EQ(ok.output, QByteArray("out"));
        EXPECT_EQ(ok.errorText, QString(QChar(0xFFFD)) + QStringLiteral("bad"));
    }
    {
        const ToolRunResult three
            = runTask(runProcessWithTimeout(kShell, {QStringLiteral("-c"), QStringLiteral("exit 3")}));
        EXPECT_EQ(three.exitCode, 3);
        EXPECT_TRUE(three.output.isEmpty());
    }
    {
        const QString tricky = QStringLiteral("a b \"c\" 'd'; rm -rf x");
        const ToolRunResult echoed = runTask(runProcessWithTimeout(kShell,
            {QStringLiteral("-c"), QStringLiteral("printf '%s|' \"$#\" \"$1\""), QStringLiteral("sh"), tricky}));
        EXPECT_EQ(echoed.output, (QStringLiteral("1|") + tricky + QLatin1Char('|')).toUtf8());
    }
}

// A program that does not exist is an error, not a result.
TEST(ToolRunner, MissingProgramThrows)
{
    EXPECT_THROW(runTask(runProcessWithTimeout(QStringLiteral("/nonexistent/corvanta-no-tool"), {})), std::exception);
}

// At the limit the tool gets SIGTERM and the run answers -1 with what it wrote; one that
// ignores SIGTERM is killed 2 s later instead of holding its caller for good.
TEST(ToolRunner, LimitStopsTheToolAndKeepsItsOutput)
{
    struct Row {
        const char *name;
        const char *script;
        qint64 advanceAfterLimit;
    };
    const Row rows[] = {
        {"stops on SIGTERM", "printf partial; : > \"$1\"; exec sleep 30", 0},
        {"ignores SIGTERM", "trap '' TERM; printf partial; : > \"$1\"; exec sleep 30", kToolKillGraceMs},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        QTemporaryDir folder;
        const QString marker = folder.filePath(QStringLiteral("started"));
        PendingRun run;
        QCoro::Task<> tracking
            = track(runProcessWithTimeout(kShell,
                        {QStringLiteral("-c"), QString::fromUtf8(row.script), QStringLiteral("sh"), marker}, 1'000),
                run);
        // The limit is armed once the start is decided, which a loaded machine may report
        // after the tool has already written its marker.
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(marker) && clock.pendingTimers() > 0; }));
        clock.advance(1'000);
        if (row.advanceAfterLimit > 0) {
            // Still running: SIGTERM was ignored.
            spinUntil([&] { return run.done; }, 300);
            EXPECT_FALSE(run.done);
            clock.advance(row.advanceAfterLimit);
        }
        ASSERT_TRUE(spinUntil([&] { return run.done; }));
        ASSERT_FALSE(run.error);
        EXPECT_EQ(run.result->exitCode, -1);
        EXPECT_EQ(run.result->output, QByteArray("partial"));
    }
}
