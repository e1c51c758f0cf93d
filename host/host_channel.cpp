/*
 * Answers calls by method name: moves an item to the desktop trash, and reads or changes whether
 * the program starts at login. The login setting is not held in memory. It is an autostart desktop
 * entry on disk, which one call writes or removes and another reads, and a successful change
 * answers with what is then read back. The helpers find the XDG folders and quote the program's
 * path for the entry's Exec line.
 */
#include "host/host_channel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace corvanta::host {
namespace {

// An unset, empty or relative variable is ignored; with HOME=/home/u the result is then
// /home/u/.config.
QString configHome()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.config");
    return base;
}

QString dataHome()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.local/share");
    return base;
}

// Quoting of one Exec argument, then the escaping of the string value itself.
QString quoteExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes too, or it would vanish from the command line.
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString quoted = argument;
    if (needsQuotes) {
        QString inner;
        for (QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                inner += QLatin1Char('\\');
            inner += c;
        }
        quoted = QLatin1Char('"') + inner + QLatin1Char('"');
    }
    // A single % starts a field code in an Exec line, so a literal one is doubled.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Must come last, so that the backslashes added by the quoting are doubled as well. The path
    // /opt/my $app is first quoted as "/opt/my \$app" and then stored as "/opt/my \\$app".
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

} // namespace

QString autostartEntryPath()
{
    return configHome() + QStringLiteral("/autostart/corvanta.desktop");
}

QString autostartExecLine(const QString &programPath)
{
    // Only the path is quoted; the marker goes in as it is, so it must hold no reserved
    // characters.
    return quoteExecArgument(programPath) + QStringLiteral(" --minimized ") + QString::fromLatin1(kLoginLaunchMarker);
}

HostChannel::HostChannel(bool launchedAtLogin, QString programPath)
    : m_launchedAtLogin(launchedAtLogin)
    , m_programPath(std::move(programPath))
{ }

ChannelReply HostChannel::invoke(const QString &method, const QVariant &argument)
{
    if (method == QLatin1String("moveToTrash"))
        return moveToTrash(argument);
    if (method == QLatin1String("launchedAtLogin"))
        return ChannelReply::success(m_launchedAtLogin);
    if (method == QLatin1String("isLoginItemEnabled"))
        return ChannelReply::success(isLoginItemEnabled());
    if (method == QLatin1String("setLoginItemEnabled"))
        return setLoginItemEnabled(argument);
    return ChannelReply::notImplemented();
}

ChannelReply HostChannel::moveToTrash(const QVariant &argument)
{
    // A wrong type, like an empty or missing path, is answered with false and not with an error.
    if (argument.typeId() != QMetaType::QString)
        return ChannelReply::success(false);
    const QString path = argument.toString();
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the second test lets such a link be
    // trashed too.
    if (path.isEmpty() || (!info.exists() && !info.isSymLink()))
        return ChannelReply::success(false);
    // Qt renames into the trash of the item's own file system or of the home folder;
    // a rename never copies, and across file systems it simply fails.
    // Qt gives up on a home trash whose parent folders are missing, and then writes
    // into the working folder; so the home trash exists before every move. Qt only
    // renames (never copies), so an item it cannot rename stays and answers false.
    const QString trash = dataHome() + QStringLiteral("/Trash");
    for (const QString &sub : {QStringLiteral("/files"), QStringLiteral("/info")}) {
        if (!QDir().mkpath(trash + sub))
            return ChannelReply::success(false);
    }
    // Leaves the trash folder open to its owner only, also when it already existed.
    QFile::setPermissions(trash, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return ChannelReply::success(QFile::moveToTrash(path));
}

bool HostChannel::isLoginItemEnabled() const
{
    const QString path = autostartEntryPath();
    if (!QFileInfo(path).isFile())
        return false;
    QSettings entry(path, QSettings::IniFormat);
    // An entry with Hidden=true counts as absent under the autostart rules. A missing key reads as
    // empty text, so the entry counts as enabled.
    const QString hidden = entry.value(QStringLiteral("Desktop Entry/Hidden")).toString().trimmed();
    return hidden.compare(QLatin1String("true"), Qt::CaseInsensitive) != 0;
}

ChannelReply HostChannel::setLoginItemEnabled(const QVariant &argument)
{
    // Anything but a boolean true, a missing argument included, switches the login start off.
    const bool enable = argument.typeId() == QMetaType::Bool && argument.toBool();
    const QString path = autostartEntryPath();
    if (enable) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
            return ChannelReply::error(
                QStringLiteral("login_item"), QStringLiteral("Impossibile creare la cartella %1").arg(folder));
        // QSaveFile writes to a temporary file and commit() puts it in place, so a failure keeps
        // the old entry. commit() also fails after a failed write, so write() needs no check of
        // its own.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return ChannelReply::error(QStringLiteral("login_item"), file.errorString());
        const QString text = QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Corvanta\n"
                                            "Exec=%1\n"
                                            "Terminal=false\n"
                                            "X-GNOME-Autostart-enabled=true\n")
                                 .arg(autostartExecLine(m_programPath));
        file.write(text.toUtf8());
        if (!file.commit())
            return ChannelReply::error(QStringLiteral("login_item"), file.errorString());
    } else if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.remove())
            return ChannelReply::error(QStringLiteral("login_item"), file.errorString());
    }
    return ChannelReply::success(isLoginItemEnabled());
}

} // namespace corvanta::host
