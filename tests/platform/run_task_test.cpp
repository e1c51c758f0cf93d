#include <QObject>

#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>

#include "kit/clock_drive.h"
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

namespace {

// Waits for an answer that comes as a posted event (as a worker's reply does), then
// schedules a step 400 ms on, as a panel that must appear first does.
QCoro::Task<> answerThenStep(QObject &answerer, Timer &step, bool &stepRan)
{
    co_await qCoro(&answerer, &QObject::objectNameChanged);
    step.startSingleShot(400, [&stepRan] { stepRan = true; });
}

} // namespace

// A task driven to its end stops the clock where its answer was handled: an answer that
// arrives while the clock moves does not carry the step it schedules on, however the
// task is driven.
TEST(ManualClock, DrivenTaskEndsWhereItsAnswerCame)
{
    using corvanta::testing::ManualClock;
    const QList<std::function<void(ManualClock &, QCoro::Task<>)>> drivers{
        [](ManualClock &c, QCoro::Task<> t) { corvanta::testing::runAdvancing(c, std::move(t), 50); },
        [](ManualClock &c, QCoro::Task<> t) { corvanta::testing::driveWhenIdle(c, std::move(t), 10000); },
    };
    for (const auto &drive : drivers) {
        ManualClock manual;
        QObject answerer;
        Timer answering;
        // The answer is posted 10 ms in, while the driver moves the clock by 50.
        answering.startSingleShot(10, [&answerer] {
            QMetaObject::invokeMethod(
                &answerer, [&answerer] { answerer.setObjectName(QStringLiteral("answered")); }, Qt::QueuedConnection);
        });
        // Periodic work gives the answer its turns of the event loop before the 50 ms are up.
        Timer periodic;
        periodic.startPeriodic(5, [] { });
        Timer step;
        bool stepRan = false;
        drive(manual, answerThenStep(answerer, step, stepRan));
        EXPECT_LT(manual.monotonicMs(), 50);
        periodic.stop();
        manual.advance(399);
        EXPECT_FALSE(stepRan);
        manual.advance(1);
        EXPECT_TRUE(stepRan);
    }
}
