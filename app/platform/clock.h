#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <coroutine>
#include <functional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The one source of "now" and of timers. Every "within N seconds" rule reads the
// monotonic clock; stored times read the wall clock. Tests install a manual clock
// and advance it instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;

    virtual qint64 monotonicMs() const = 0;
    virtual qint64 epochMs() const = 0;
    QDateTime localNow() const { return QDateTime::fromMSecsSinceEpoch(epochMs()); }

    // Runs fn on the event loop after ms milliseconds, once or every ms; the id cancels it.
    virtual quint64 schedule(qint64 ms, bool repeat, std::function<void()> fn) = 0;
    virtual void cancel(quint64 id) = 0;
};

Clock &clock();
// nullptr puts the system clock back.
void setClock(Clock *replacement);

// A timer on the current clock, stopped when it goes out of scope.
class Timer final {
public:
    Timer() = default;
    ~Timer() { stop(); }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    void startSingleShot(qint64 ms, std::function<void()> fn);
    void startPeriodic(qint64 ms, std::function<void()> fn);
    void stop();
    bool isActive() const { return m_id != 0; }

private:
    quint64 m_id = 0;
    bool m_repeat = false;
};

namespace detail {
struct SleepAwaiter {
    qint64 ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        clock().schedule(ms, false, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept { }
};
} // namespace detail

// Waits on the current clock; a zero wait still yields to the event loop once.
inline QCoro::Task<> sleepFor(qint64 ms)
{
    co_await detail::SleepAwaiter{ms < 0 ? 0 : ms};
}

} // namespace corvanta
