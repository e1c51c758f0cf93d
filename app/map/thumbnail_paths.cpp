#include "map/thumbnail_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "volumes/path_service.h"

namespace corvanta {

namespace {

const QString kPartSuffix = QStringLiteral(".corvanta-part");

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Gives the temporary file the final name only while that name is free.
bool renameNoReplace(const QByteArray &from, const QByteArray &to, bool &taken)
{
    taken = false;
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        taken = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: a hard link fails on a taken name too.
    if (::link(from.constData(), to.constData()) != 0) {
        taken = errno == EEXIST;
        return false;
    }
    ::unlink(from.constData());
    return true;
}

} // namespace

QString thumbnailCacheFolder()
{
    return appSupportPath() + QStringLiteral("/thumbnails");
}

bool isCacheSafeFingerprint(const QString &fingerprint)
{
    return !fingerprint.isEmpty() && !fingerprint.startsWith(QLatin1Char('.')) && !fingerprint.contains(QLatin1Char('/'))
        && !fingerprint.contains(QLatin1Char('\\')) && !fingerprint.contains(QChar(0));
}

QString thumbnailSubfolderName(const QString &fingerprint)
{
    return fingerprint.size() < 2 ? QStringLiteral("xx") : fingerprint.left(2);
}

std::optional<QString> thumbnailFileIn(const QString &cacheFolder, const QString &fingerprint)
{
    if (!isCacheSafeFingerprint(fingerprint))
        return std::nullopt;
    return cacheFolder + QLatin1Char('/') + thumbnailSubfolderName(fingerprint) + QLatin1Char('/') + fingerprint
        + QStringLiteral(".jpg");
}

bool writeCacheFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    QString name = QLatin1Char('.') + info.fileName() + kPartSuffix;
    if (name.toUtf8().size() > 240)
        name = QLatin1Char('.') + info.fileName().left(8) + kPartSuffix;
    QByteArray temp = QFile::encodeName(folder + QLatin1Char('/') + name);
    int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Another writer of the same file is at work: a name of our own beside it.
        temp = QFile::encodeName(folder + QLatin1Char('/') + QLatin1Char('.') + info.fileName().left(8) + QLatin1Char('.')
                                 + QString::number(QRandomGenerator::global()->generate64(), 36) + kPartSuffix);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, bytes) && ::fdatasync(fd) == 0;
    ::close(fd);
    bool taken = false;
    const bool placed = written && renameNoReplace(temp, QFile::encodeName(path), taken);
    if (!placed)
        ::unlink(temp.constData());
    return placed || (written && taken);
}

int removeStaleCacheTemporaries(const QString &cacheFolder, qint64 olderThanMs)
{
    int removed = 0;
    const QDateTime limit = QDateTime::currentDateTimeUtc().addMSecs(-olderThanMs);
    QDirIterator it(cacheFolder, {QLatin1Char('*') + kPartSuffix}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.fileName().startsWith(QLatin1Char('.')) && info.lastModified().toUTC() < limit
            && QFile::remove(info.filePath()))
            ++removed;
    }
    return removed;
}

} // namespace corvanta
