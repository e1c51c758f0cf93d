/*
 * Keeps simulated time as a plain number and runs scheduled callbacks on the thread that advances
 * it, jumping from one due time to the next instead of waiting.
 */
#include "kit/manual_clock.h"

#include <QCoreApplication>

namespace corvanta::testing {

ManualClock::ManualClock(qint64 epochStartMs)
    : m_epochStart(epochStartMs)
{
    setClock(this);
}

ManualClock::~ManualClock()
{
    setClock(nullptr);
}

quint64 ManualClock::schedule(qint64 ms, bool repeat, std::function<void()> fn)
{
    const quint64 id = ++m_nextId;
    const qint64 interval = ms < 0 ? 0 : ms;
    m_entries.emplace(id, Entry{m_monotonic + interval, interval, repeat, std::move(fn)});
    return id;
}

void ManualClock::cancel(quint64 id)
{
    m_entries.erase(id);
}

void ManualClock::advance(qint64 ms)
{
    advanceUntil(ms, {});
}

void ManualClock::advanceUntil(qint64 ms, const std::function<bool()> &stop)
{
    const qint64 target = m_monotonic + ms;
    QCoreApplication::processEvents();
    for (;;) {
        if (stop && stop())
            return;
        // The earliest due entry; ties go to the one scheduled first.
        auto next = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->second.due <= target && (next == m_entries.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == m_entries.end())
            break;
        m_monotonic = next->second.due;
        // Copied out first, since the entry may be erased just below or cancelled by the callback
        // while it runs.
        std::function<void()> fn = next->second.fn;
        // A repeat of 0 ms still moves on by 1 ms, or it would stay due and the loop would not
        // end: scheduled at 0, advance(3) runs it at 0, 1, 2 and 3.
        if (next->second.repeat)
            next->second.due += qMax<qint64>(next->second.interval, 1);
        else
            m_entries.erase(next);
        fn();
        QCoreApplication::processEvents();
    }
    m_monotonic = target;
}

} // namespace corvanta::testing
