/*
 * Limits log lines per kind and address with a counting window that starts at the first line. The
 * summary of omitted lines is written when the next line for the same key arrives after the
 * window's end, not by a timer.
 */
#include "phone/log_throttle.h"

#include "core/log_service.h"
#include "platform/clock.h"

namespace corvanta {

namespace {

constexpr int kMostWindows = 1024;

} // namespace

void LogThrottle::forgetOldWindows(qint64 now)
{
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        // Windows with omitted lines stay, as their count is not logged yet; the map can therefore
        // grow past the limit that triggers this sweep.
        if (now - it->startedAt >= kWindowMs && it->leftOut == 0)
            it = m_windows.erase(it);
        else
            ++it;
    }
}

void LogThrottle::log(const QString &kind, const QHostAddress &peer, const QString &line)
{
    const qint64 now = clock().monotonicMs();
    const QString address = peer.toString();
    const QString key = kind + QLatin1Char(' ') + address;
    if (!m_windows.contains(key) && m_windows.size() >= kMostWindows)
        forgetOldWindows(now);
    Window &window = m_windows[key];
    if (window.lines > 0 && (now - window.startedAt >= kWindowMs || now < window.startedAt)) {
        if (window.leftOut > 0) {
            corvanta::log(QStringLiteral("[LOG] %1 righe %2 da %3 omesse nell'ultimo minuto")
                              .arg(window.leftOut)
                              .arg(kind, address));
        }
        window = Window();
    }
    if (window.lines == 0)
        window.startedAt = now;
    ++window.lines;
    // Of eight lines in a window, five are logged, the sixth is replaced by the notice, and three
    // count as omitted.
    if (window.lines <= kLinesPerWindow) {
        corvanta::log(line);
    } else if (window.lines == kLinesPerWindow + 1) {
        ++window.leftOut;
        corvanta::log(QStringLiteral("[LOG] troppe righe %1 da %2: le prossime sono omesse per un minuto")
                          .arg(kind, address));
    } else {
        ++window.leftOut;
    }
}

} // namespace corvanta
