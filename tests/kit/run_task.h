#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

namespace corvanta::testing {

// Runs a task to its end on the event loop (real time, for tasks that wait on I/O or
// workers; tests with timers advance a ManualClock instead).
template<typename T>
T runTask(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// Spins the event loop until the condition holds or the real-time limit passes.
template<typename Pred>
bool spinUntil(Pred pred, int limitMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace corvanta::testing
