#include <gtest/gtest.h>

#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "platform/clock.h"

using namespace corvanta;

namespace {
QCoro::Task<int> answer()
{
    co_await sleepFor(0);
    co_return 42;
}
QCoro::Task<> failing()
{
    co_await sleepFor(0);
    throw std::runtime_error("rotto");
}
} // namespace

// The test helper hands back a task's value and rethrows its error instead of hanging.
TEST(RunTask, ValueAndError)
{
    EXPECT_EQ(corvanta::testing::runTask(answer()), 42);
    EXPECT_THROW(corvanta::testing::runTask(failing()), std::runtime_error);
}

// Timers on the manual clock fire in due order, periodic ones again, cancelled ones never.
TEST(ManualClock, FiresDueTimersInOrder)
{
    corvanta::testing::ManualClock manual;
    QStringList fired;
    Timer periodic;
    periodic.startPeriodic(100, [&] { fired << QStringLiteral("p%1").arg(manual.monotonicMs()); });
    Timer once;
    once.startSingleShot(150, [&] { fired << QStringLiteral("o%1").arg(manual.monotonicMs()); });
    Timer cancelled;
    cancelled.startSingleShot(50, [&] { fired << QStringLiteral("never"); });
    cancelled.stop();
    manual.advance(250);
    EXPECT_EQ(fired, (QStringList{"p100", "o150", "p200"}));
    EXPECT_EQ(manual.monotonicMs(), 250);
    EXPECT_FALSE(once.isActive());
}
