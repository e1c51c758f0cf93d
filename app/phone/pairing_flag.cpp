#include "phone/pairing_flag.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <sys/stat.h>

namespace corvanta {

namespace {

[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(
        (what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

} // namespace

QString pairingFlagFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime;
    // The shared folder is writable by everyone: someone else could have put a folder
    // or a link of their own at our name to catch the flag or aim the write elsewhere.
    const QString folder = QDir::tempPath() + QStringLiteral("/corvanta-") + QString::number(::getuid());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        fail(QStringLiteral("cannot create ") + folder);
    struct stat info { };
    if (::lstat(name.constData(), &info) != 0)
        fail(QStringLiteral("cannot read ") + folder);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        errno = EPERM;
        fail(QStringLiteral("not our private folder: ") + folder);
    }
    return folder;
}

QString pairingFlagPath()
{
    return pairingFlagFolder() + QLatin1Char('/') + QLatin1String(kPairingFlagFileName);
}

void writePairingFlag(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(QStringLiteral("cannot write ") + path);
    const char content[] = "ok";
    const ssize_t written = ::write(fd, content, 2);
    const int writeError = errno;
    if (::close(fd) != 0 || written != 2) {
        if (written != 2)
            errno = writeError;
        fail(QStringLiteral("cannot write ") + path);
    }
}

bool takePairingFlag(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info { };
    // Only a flag we wrote counts: a link at the path is left alone.
    if (::lstat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    ::unlink(name.constData());
    return true;
}

} // namespace corvanta
