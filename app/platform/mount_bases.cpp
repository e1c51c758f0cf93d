#include "platform/mount_bases.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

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

QStringList knownSystemPathStarts()
{
    static const QStringList starts = {
        QStringLiteral("/Users/"),
        QStringLiteral("/Volumes/"),
        QStringLiteral("/Applications/"),
        QStringLiteral("/Library/"),
        QStringLiteral("/System/"),
        QStringLiteral("/private/"),
        QStringLiteral("/tmp/"),
        QStringLiteral("/var/"),
        QStringLiteral("/opt/"),
        QStringLiteral("/usr/"),
        QStringLiteral("/Network/"),
        QStringLiteral("/home/"),
        QStringLiteral("/media/"),
        QStringLiteral("/mnt/"),
        QStringLiteral("/run/media/"),
        QStringLiteral("/srv/"),
    };
    return starts;
}

bool isAcceptedAbsolutePath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    // Judged on the clean form, so "/home/../proc" is what it names.
    const QString clean = QDir::cleanPath(path);
    const auto under
        = [&clean](QLatin1String folder) { return clean == folder || clean.startsWith(folder + QLatin1Char('/')); };
    // The kernel's pseudo file systems hold no user files, and /run only removable
    // disks under its media folder.
    if (under(QLatin1String("/proc")) || under(QLatin1String("/sys")) || under(QLatin1String("/dev")))
        return false;
    if (under(QLatin1String("/run")))
        return clean.startsWith(QLatin1String("/run/media/"));
    return true;
}

} // namespace corvanta::platform
