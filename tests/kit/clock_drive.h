#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <exception>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "kit/manual_clock.h"
#include "kit/run_task.h"

namespace corvanta::testing {

namespace detail {
template<typename T>
QCoro::Task<> finishInto(QCoro::Task<T> task, bool &done, std::exception_ptr &error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
} // namespace detail

// Runs a task whose waits are on the manual clock, moving it on `stepMs` at each turn
// of the event loop; rethrows the task's error. Time stops where the task ends.
template<typename T>
void runAdvancing(ManualClock &clock, QCoro::Task<T> task, qint64 stepMs = 10)
{
    bool done = false;
    std::exception_ptr failure;
    QCoro::Task<> running = detail::finishInto(std::move(task), done, failure);
    ASSERT_TRUE(spinUntil([&] {
        clock.advanceUntil(stepMs, [&] { return done; });
        return done;
    }));
    if (failure)
        std::rethrow_exception(failure);
}

// Runs a task to its end. The catalogue answers in real time; only when the task has
// waited a while without one does the manual clock move 50 ms, so dialog steps and
// short pauses pass without periodic work coming due. Time stops where the task ends: an
// answer that arrives while the clock moves does not carry what it starts 50 ms on.
template<typename T>
void driveWhenIdle(ManualClock &clock, QCoro::Task<T> task, int limitMs)
{
    bool done = false;
    std::exception_ptr error;
    QCoro::Task<> wrapped = detail::finishInto(std::move(task), done, error);
    QElapsedTimer limit;
    limit.start();
    QElapsedTimer idle;
    idle.start();
    while (!done && limit.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done && idle.elapsed() > 20) {
            clock.advanceUntil(50, [&] { return done; });
            idle.restart();
        }
    }
    ASSERT_TRUE(done) << "the task did not end";
    if (error)
        std::rethrow_exception(error);
}

} // namespace corvanta::testing
