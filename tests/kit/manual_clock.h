#pragma once

#include <functional>
#include <map>
#include <utility>

#include "platform/clock.h"

namespace corvanta::testing {

// A clock that moves only when the test advances it. Installed for its lifetime.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 epochStartMs = 1'700'000'000'000);
    ~ManualClock() override;
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;

    qint64 monotonicMs() const override { return m_monotonic; }
    qint64 epochMs() const override { return m_epochStart + m_monotonic; }
    quint64 schedule(qint64 ms, bool repeat, std::function<void()> fn) override;
    void cancel(quint64 id) override;

    // Moves time forward, running every timer that falls due on the way (in order),
    // with Qt's posted events handled after each.
    void advance(qint64 ms);
    // The same, stopping where `stop` first holds (checked after Qt's posted events,
    // before time moves on): a task that ends on an answer handled on the way ends at
    // the time it was handled, and whatever it schedules counts from there.
    void advanceUntil(qint64 ms, const std::function<bool()> &stop);
    // Runs what is due now (zero-delay timers) without moving time.
    void runDue() { advance(0); }
    // Moves the wall clock alone, as a change of the system time would.
    void setEpochMs(qint64 epochMs) { m_epochStart = epochMs - m_monotonic; }
    int pendingTimers() const { return int(m_entries.size()); }

private:
    struct Entry {
        qint64 due;
        qint64 interval;
        bool repeat;
        std::function<void()> fn;
    };
    qint64 m_epochStart;
    qint64 m_monotonic = 0;
    quint64 m_nextId = 0;
    std::map<quint64, Entry> m_entries;
};

} // namespace corvanta::testing
