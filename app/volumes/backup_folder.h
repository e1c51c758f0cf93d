#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SqlExecutor;

// The default backup folder of a disk: the root joined with "Corvanta Backup". Here, not
// with the backup, because the disk offers and the volume manager name it too.
QString backupFolderPath(const QString &folder);

// A volume's copy rows hold paths relative to its scan folder, so its backup folder must
// lie at or below that folder. The scan folder that holds both (stored forms of one
// disk): the scan folder itself when it already holds the backup folder, else the
// nearest folder above both. None when only the disk's root "/" would, unless
// `rootAllowed` (a removable disk's root is fine; the system disk's is the whole
// computer).
std::optional<QString> scanFolderCovering(const QString &scanFolder, const QString &backupPath, bool rootAllowed);

struct BackupFolderCover {
    enum class Result {
        Unchanged, // not a backup volume, or its scan folder already holds the backup folder
        Widened, // the scan folder was moved up and the copy paths rewritten to match
        Refused, // no scan folder short of the system root holds both
    };
    Result result = Result::Unchanged;
    std::optional<QString> scanFolder; // as stored afterwards
    QString backupPath;
};

// Makes the volume's scan folder hold its backup folder, in one transaction: the scan
// folder moves up to `scanFolderCovering` and every relative copy path of the volume
// gains the folders in between, so each copy still names the same file.
QCoro::Task<BackupFolderCover> coverBackupFolder(const SqlExecutor &catalogue, qint64 volumeId, bool rootAllowed);

} // namespace corvanta
