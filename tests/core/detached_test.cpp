/*
 * Checks that runDetached hands a task's result to the follow-up only if the context object still
 * exists when the task ends. The test completes the awaited future itself, so it can destroy the
 * context at a known point in between.
 */
#include <QFuture>
#include <QObject>

#include <memory>

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include "core/completer.h"
#include "core/detached.h"
#include "kit/run_task.h"

using namespace corvanta;
using corvanta::testing::spinUntil;

namespace {

QCoro::Task<int> answerWhenReady(QFuture<void> ready, bool &finished)
{
    co_await ready;
    // Shows that the task itself ran to its end, so an answer of 0 means a dropped follow-up and
    // not an unfinished wait.
    finished = true;
    co_return 7;
}

} // namespace

// The work after the wait runs while its context lives and is dropped once the context
// is destroyed during the wait.
TEST(RunDetached, FollowUpRunsOnlyWhileTheContextLives)
{
    for (const bool destroyDuringWait : {false, true}) {
        SCOPED_TRACE(destroyDuringWait ? "context destroyed during the wait" : "context alive");
        auto context = std::make_unique<QObject>();
        Completer ready;
        bool finished = false;
        int answer = 0;
        runDetached<int>(
            context.get(), answerWhenReady(ready.future(), finished), [&answer](int value) { answer = value; });
        if (destroyDuringWait)
            context.reset();
        ready.complete();
        ASSERT_TRUE(spinUntil([&finished] { return finished; }));
        // Gives a follow-up that is still queued the chance to run before the answer is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(answer, destroyDuringWait ? 0 : 7);
    }
}
