#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace corvanta::platform {

// One reading of how long the user has left keyboard and mouse alone.
struct IdleReading {
    enum class Kind {
        Unavailable, // no usable source on this system (no session bus, no service)
        Failed, // a source that works answered with an error
        Value,
    };
    Kind kind = Kind::Unavailable;
    qint64 idleMs = 0;
};

class IdleTimeSource {
public:
    virtual ~IdleTimeSource() = default;
    virtual QCoro::Task<IdleReading> idleTime() = 0;
};

// The source in use; the session's own unless a test replaced it.
IdleTimeSource &idleTimeSource();
// nullptr puts the session's source back.
void setIdleTimeSource(IdleTimeSource *replacement);

// The session's idle time over D-Bus: GNOME's idle monitor, else the freedesktop
// screen saver's GetSessionIdleTime.
class DBusIdleTimeSource final : public IdleTimeSource {
public:
    DBusIdleTimeSource() = default;
    QCoro::Task<IdleReading> idleTime() override;

private:
    Q_DISABLE_COPY_MOVE(DBusIdleTimeSource)
};

} // namespace corvanta::platform
