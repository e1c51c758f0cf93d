/*
 * Asks D-Bus services on the session bus, one after another, how long the user has been idle.
 * idleTime() goes on to the next service only when the error says the current one does not offer
 * the call; a value or another error ends the search. Callers get the object from
 * idleTimeSource(), which prefers a replacement when one is set.
 */
#include "platform/idle_source.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QStringList>

#include <qcoro/qcorodbuspendingcall.h>

namespace corvanta::platform {
namespace {

// A service silent for this long gives a NoReply error. That name is not in the list below, so the
// reading is Failed and the next service is not asked.
constexpr int kCallTimeoutMs = 3000;

IdleTimeSource *g_replacement = nullptr;

// Errors that say this service cannot give the idle time at all, as opposed to a
// service that works and failed this once.
bool meansNotOffered(const QString &errorName)
{
    static const QStringList names = {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
    };
    return names.contains(errorName);
}

struct Service {
    const char *name;
    const char *path;
    const char *interface;
    const char *method;
};

} // namespace

IdleTimeSource &idleTimeSource()
{
    static DBusIdleTimeSource session;
    return g_replacement ? *g_replacement : session;
}

void setIdleTimeSource(IdleTimeSource *replacement)
{
    g_replacement = replacement;
}

QCoro::Task<IdleReading> DBusIdleTimeSource::idleTime()
{
    IdleReading reading;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return reading;
    static const Service services[] = {
        {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
            "GetIdletime"},
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
            "GetSessionIdleTime"},
    };
    for (const Service &service : services) {
        const QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(service.name),
            QLatin1String(service.path), QLatin1String(service.interface), QLatin1String(service.method));
        QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
        const QDBusMessage answer = co_await pending;
        if (answer.type() == QDBusMessage::ErrorMessage) {
            if (meansNotOffered(answer.errorName()))
                continue;
            reading.kind = IdleReading::Kind::Failed;
            co_return reading;
        }
        const QList<QVariant> values = answer.arguments();
        bool ok = false;
        // An answer without arguments, or with one that is no number, leaves ok false. It then
        // counts as Failed and not as zero idle time, which would look like a user at the
        // keyboard.
        const qulonglong idleMs = values.isEmpty() ? 0 : values.first().toULongLong(&ok);
        reading.kind = ok ? IdleReading::Kind::Value : IdleReading::Kind::Failed;
        reading.idleMs = qint64(idleMs);
        co_return reading;
    }
    // No service offered the call, so kind still has its default, Unavailable.
    co_return reading;
}

} // namespace corvanta::platform
