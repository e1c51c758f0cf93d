/*
 * Turns the platform's idle reading into a yes or no answer for a threshold in minutes.
 */
#include "safety/system_idle.h"

#include <atomic>

#include "core/log_service.h"
#include "platform/idle_source.h"

namespace corvanta {
namespace {

std::atomic<bool> g_noticeLogged{false};

} // namespace

QCoro::Task<bool> isSystemIdle(int minutes)
{
    using Kind = platform::IdleReading::Kind;
    platform::IdleReading reading;
    try {
        reading = co_await platform::idleTimeSource().idleTime();
    } catch (...) {
        co_return false;
    }
    switch (reading.kind) {
    case Kind::Unavailable:
        // exchange returns the old value, so only the first caller logs, even when several arrive
        // at once.
        if (!g_noticeLogged.exchange(true))
            log(QStringLiteral(
                "[Idle] nessuna fonte del tempo di inattività disponibile: il computer conta come inattivo"));
        co_return true;
    case Kind::Failed:
        co_return false;
    case Kind::Value:
        break;
    }
    // Dividing as double keeps the fraction: 299999 ms stays below 5 minutes, 300000 ms reaches
    // it.
    co_return double(reading.idleMs) / 60000.0 >= double(minutes);
}

namespace detail {
void resetIdleNoticeForTesting()
{
    g_noticeLogged = false;
}
} // namespace detail

} // namespace corvanta
