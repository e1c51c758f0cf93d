/*
 * Checks how a position is read from ffprobe's JSON and how an external tool is run under a time
 * limit. The parsing cases are a plain table, while the tool cases run real shell scripts written
 * to a temporary home. In the timeout case only the limit runs on the manual clock; the process is
 * real, so the test spins until each side has caught up.
 */
#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "volumes/video_positions.h"

using namespace corvanta;

namespace {
// Writes the result through a pointer so a test can see, while the task is still suspended, that
// nothing has arrived yet. `out` must outlive the task; `program` is taken by value so the
// coroutine keeps its own copy.
QCoro::Task<> storeOutcome(std::optional<ToolRunOutcome> *out, QString program)
{
    *out = co_await runToolWithTimeout(program, {}, kVideoToolTimeoutMs);
}
} // namespace

// The location tags are tried in their order and read as ISO 6709; 0,0 and missing
// objects or keys give no position.
TEST(VideoPositionParse, ReadsTheFirstLocationTag)
{
    // The second row proves the order: `location-eng` wins over the QuickTime tag. A third number,
    // as in +035.000, is ignored, and the limits themselves (-90, 180) are still valid.
    const struct {
        const char *json;
        std::optional<std::pair<double, double>> expected;
    } rows[] = {
        {R"({"format":{"tags":{"location":"+45.4642+009.1900/"}}})", std::pair{45.4642, 9.19}},
        {R"({"format":{"tags":{"location-eng":"-33.86+151.2/","com.apple.quicktime.location.ISO6709":"+1+2/"}}})",
            std::pair{-33.86, 151.2}},
        {R"({"format":{"tags":{"com.apple.quicktime.location.ISO6709":"+48.8584+002.2945+035.000/"}}})",
            std::pair{48.8584, 2.2945}},
        {R"({"format":{"tags":{"location":"+00.0000+000.0000/"}}})", std::nullopt},
        {R"({"format":{"tags":{"title":"x"}}})", std::nullopt},
        {R"({"format":{}})", std::nullopt},
        {R"({"streams":[]})", std::nullopt},
        {R"({"format":{"tags":{"location":"somewhere"}}})", std::nullopt},
        // Off the globe, or not finite: no position.
        {R"({"format":{"tags":{"location":"+99999.0+99999.0/"}}})", std::nullopt},
        {R"({"format":{"tags":{"location":"+90.5+010.0/"}}})", std::nullopt},
        {R"({"format":{"tags":{"location":"+10.0-180.5/"}}})", std::nullopt},
        {R"({"format":{"tags":{"location":"-90.0+180.0/"}}})", std::pair{-90.0, 180.0}},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(positionFromFfprobeOutput(QByteArray(row.json)), row.expected);
    }
    // A latitude of -1e303 still fits in a double, so a check for finite values alone would let it
    // through.
    const QByteArray huge = R"({"format":{"tags":{"location":"-1)" + QByteArray(303, '0') + R"(+1/"}}})";
    EXPECT_EQ(positionFromFfprobeOutput(huge), std::nullopt);
}

// A tool that does not finish within its limit is killed and answers the timeout result.
TEST(VideoTool, SlowToolIsKilledAtTheLimit)
{
    corvanta::testing::TempHome home;
    // `exec` makes the sleep replace the shell, so the kill hits the sleeping process itself. The
    // echoed text must not show up in the timeout result.
    const QString script = home.writeFile(QStringLiteral("slow.sh"), "#!/bin/sh\necho partial\nexec sleep 60\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    corvanta::testing::ManualClock clock;
    std::optional<ToolRunOutcome> outcome;
    auto task = storeOutcome(&outcome, script);
    // The limit's timer has to exist before the clock moves, or the advance would not count
    // towards it.
    ASSERT_TRUE(corvanta::testing::spinUntil([&] { return clock.pendingTimers() > 0; }));
    clock.advance(kVideoToolTimeoutMs - 1);
    EXPECT_FALSE(outcome);
    clock.advance(1);
    ASSERT_TRUE(corvanta::testing::spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->exitCode, -1);
    EXPECT_TRUE(outcome->output.isEmpty());
    EXPECT_EQ(outcome->error, QStringLiteral("timeout"));
}

// A tool run is given its arguments one by one, with no shell between.
TEST(VideoTool, PassesArgumentsWithoutAShell)
{
    corvanta::testing::TempHome home;
    // printf repeats its format for each argument, so every bar marks where one ended; a shell
    // would have split `a b` and run the touch.
    const QString script = home.writeFile(QStringLiteral("echo.sh"), "#!/bin/sh\nprintf '%s|' \"$@\"\nexit 3\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto outcome = corvanta::testing::runTask(
        runToolWithTimeout(script, {QStringLiteral("a b"), QStringLiteral("$(touch x)")}, 10'000));
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_EQ(outcome.output, QByteArray("a b|$(touch x)|"));
}
