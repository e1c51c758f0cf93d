#include "volumes/disk_trash.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <sys/stat.h>

namespace corvanta {

bool moveToTrashOnItsDisk(const QString &path)
{
    // Qt gives up on a home Trash whose folders are missing.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!home.isEmpty()) {
        QDir().mkpath(home + QStringLiteral("/Trash/files"));
        QDir().mkpath(home + QStringLiteral("/Trash/info"));
    }
    QFile::moveToTrash(path);
    struct stat facts { };
    return ::lstat(QFile::encodeName(path).constData(), &facts) != 0 && errno == ENOENT;
}

} // namespace corvanta
