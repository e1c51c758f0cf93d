/*
 * Asks the desktop's file manager over the session bus to show one file. Callers take the object
 * from fileManagerService() and await showItem(); a missing bus or an error answer ends in false.
 */
#include "platform/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorodbuspendingcall.h>

namespace corvanta::platform {
namespace {

// A file manager that is running answers at once; one being started by D-Bus activation
// may take a few seconds.
constexpr int kCallTimeoutMs = 10000;

FileManagerService *g_replacement = nullptr;

} // namespace

FileManagerService &fileManagerService()
{
    static DBusFileManagerService session;
    return g_replacement ? *g_replacement : session;
}

void setFileManagerService(FileManagerService *replacement)
{
    g_replacement = replacement;
}

QCoro::Task<bool> DBusFileManagerService::showItem(QString absolutePath)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs, even for one file. Full encoding turns a space in the path
    // into %20.
    const QStringList uris{QUrl::fromLocalFile(absolutePath).toString(QUrl::FullyEncoded)};
    call << uris << QString();
    QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
    const QDBusMessage answer = co_await pending;
    // A call that times out also ends as an error message, so silence counts as a refusal.
    co_return answer.type() != QDBusMessage::ErrorMessage;
}

} // namespace corvanta::platform
