#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <exception>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace corvanta::testing {

namespace detail {
template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr &error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
}
} // namespace detail

// Runs a task to its end on the event loop and hands back its value, or rethrows its
// error (real time, for tasks that wait on I/O or workers; tests with timers advance
// a ManualClock instead).
template<typename T>
T runTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(detail::captureVoid(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::waitFor(detail::capture(std::move(task), value, error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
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
