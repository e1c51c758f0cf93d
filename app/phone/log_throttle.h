#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>

namespace corvanta {

// Lines that hosts without credentials cause: at most a few per address and kind in a
// minute, then one line saying the rest are left out, and once the minute is over one
// line counting them. A stranger cannot fill the disk through the log, which rotates
// only at start.
class LogThrottle final {
    Q_DISABLE_COPY_MOVE(LogThrottle)
public:
    static constexpr int kLinesPerWindow = 5;
    static constexpr qint64 kWindowMs = 60'000;

    LogThrottle() = default;
    // Logs the line unless this address and kind have had their share of the minute.
    void log(const QString &kind, const QHostAddress &peer, const QString &line);

private:
    struct Window {
        qint64 startedAt = 0;
        int lines = 0;
        int leftOut = 0;
    };
    void forgetOldWindows(qint64 now);

    QHash<QString, Window> m_windows;
};

} // namespace corvanta
