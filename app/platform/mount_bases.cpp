#include "platform/mount_bases.h"

#include <pwd.h>
#include <unistd.h>

#include <QFile>

namespace corvanta::platform {
namespace {

// The account's name from the password database; looked up once, since the lookup opens
// files and the scan asks for every file it meets.
const QString &accountName()
{
    static const QString name = [] {
        if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name)
            return QFile::decodeName(entry->pw_name);
        return QString();
    }();
    return name;
}

QString userName()
{
    QString name = QString::fromLocal8Bit(qgetenv("USER"));
    return name.isEmpty() ? accountName() : name;
}

} // namespace

QStringList mountBases()
{
    QString fixture = QFile::decodeName(qgetenv(kMountBaseVariable));
    if (!fixture.isEmpty()) {
        if (!fixture.endsWith(QLatin1Char('/')))
            fixture += QLatin1Char('/');
        return {fixture};
    }
    QStringList bases;
    const QString user = userName();
    if (!user.isEmpty() && !user.contains(QLatin1Char('/'))) {
        bases << QStringLiteral("/media/") + user + QLatin1Char('/')
              << QStringLiteral("/run/media/") + user + QLatin1Char('/');
    }
    bases << QStringLiteral("/mnt/");
    return bases;
}

QStringList acceptedPathStarts()
{
    static const QStringList starts = {
        QStringLiteral("/Users/"),   QStringLiteral("/Volumes/"), QStringLiteral("/Applications/"),
        QStringLiteral("/Library/"), QStringLiteral("/System/"),  QStringLiteral("/private/"),
        QStringLiteral("/tmp/"),     QStringLiteral("/var/"),     QStringLiteral("/opt/"),
        QStringLiteral("/usr/"),     QStringLiteral("/Network/"), QStringLiteral("/home/"),
        QStringLiteral("/media/"),   QStringLiteral("/mnt/"),     QStringLiteral("/run/media/"),
        QStringLiteral("/srv/"),
    };
    return starts;
}

} // namespace corvanta::platform
