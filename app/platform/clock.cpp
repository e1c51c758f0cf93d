/*
 * Supplies time and timers through one replaceable Clock and builds Timer on top of it. The system
 * clock makes a QTimer for each request and finds it again by id. Timer holds the id of its
 * pending callback, with 0 for idle, and stops the old one before each start.
 */
#include "platform/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace corvanta {
namespace {

class SystemClock final : public Clock {
public:
    qint64 monotonicMs() const override
    {
        // Starts on the first call, which gives about 0; only differences between readings mean
        // anything.
        static const QElapsedTimer started = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return started.elapsed();
    }

    qint64 epochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }

    quint64 schedule(qint64 ms, bool repeat, std::function<void()> fn) override
    {
        const quint64 id = ++m_nextId;
        auto *timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(!repeat);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeat, fn = std::move(fn)] {
            // The entry goes before fn runs. deleteLater in cancel matters here, since this lambda
            // belongs to the timer being removed.
            if (!repeat)
                cancel(id);
            fn();
        });
        m_timers.insert(id, timer);
        // Negative waits become 0, and waits too long for int are cut to its maximum, about 24.8
        // days.
        timer->start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
        return id;
    }

    void cancel(quint64 id) override
    {
        if (QTimer *timer = m_timers.take(id)) {
            timer->stop();
            timer->deleteLater();
        }
    }

private:
    quint64 m_nextId = 0;
    QHash<quint64, QPointer<QTimer>> m_timers;
};

SystemClock &systemClock()
{
    static SystemClock instance;
    return instance;
}

Clock *g_clock = nullptr;

} // namespace

Clock &clock()
{
    return g_clock ? *g_clock : systemClock();
}

void setClock(Clock *replacement)
{
    g_clock = replacement;
}

void Timer::startSingleShot(qint64 ms, std::function<void()> fn)
{
    stop();
    m_repeat = false;
    m_id = clock().schedule(ms, false, [this, fn = std::move(fn)] {
        // Cleared first, so fn can start this timer again without its new id being wiped.
        m_id = 0;
        fn();
    });
}

void Timer::startPeriodic(qint64 ms, std::function<void()> fn)
{
    stop();
    m_repeat = true;
    m_id = clock().schedule(ms, true, std::move(fn));
}

void Timer::stop()
{
    if (m_id != 0) {
        clock().cancel(m_id);
        m_id = 0;
    }
}

} // namespace corvanta
