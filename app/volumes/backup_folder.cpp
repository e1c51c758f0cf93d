#include "volumes/backup_folder.h"

namespace corvanta {

QString backupFolderPath(const QString &folder)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + QStringLiteral("Corvanta Backup");
    return folder + QStringLiteral("/Corvanta Backup");
}

} // namespace corvanta
