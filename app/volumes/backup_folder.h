#pragma once

#include <QString>

namespace corvanta {

// The default backup folder of a disk: the root joined with "Corvanta Backup". Here, not
// with the backup, because the disk offers and the volume manager name it too.
QString backupFolderPath(const QString &folder);

} // namespace corvanta
