#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/path_service.h"

namespace corvanta {

class CatalogueDatabase;

// A volume of at least this total size counts as large (300 GiB).
inline constexpr qint64 kLargeVolumeBytes = 322'122'547'200LL;

bool isLargeVolume(const std::optional<Volume> &volume);

// What a registration asks for.
struct VolumeRegistration {
    QString label;
    QString rootPath; // the disk's mount folder, with its trailing "/"
    QString scanFolder; // absolute
    qint64 type = 0; // VolumeType
    QString serial;
    bool ignored = false;
    qint64 totalBytes = 0;
    qint64 freeBytes = 0;
    std::optional<QString> backupPath;
    bool isBackup = false;
};

// The backup countdown a new backup volume starts: (volume id, scan folder, type).
using BackupCountdownStarter = std::function<void(qint64, const QString &, qint64)>;

// Registers a volume, or finds the one that already holds its serial (the lowest id
// when several do) and refreshes only its last_seen and sizes. Lookup and insert run
// in one transaction and registrations run one at a time, so one serial never gets
// two rows. A folder that a volume already holds on the same disk (itself or an
// ancestor, see volumeCoveringFolder) is not registered again: the holder's id comes
// back unchanged, so callers scan that volume's own folder, never the one asked for.
// A new volume gets its mount in `volumeRoots`, its marker (when not ignored
// and serial and root are given) and, for a backup volume, the backup countdown.
// Failures of the catalogue fail the call. The controller's `registerVolume` forwards here.
QCoro::Task<qint64> registerVolume(CatalogueDatabase &database, VolumeRootMap &volumeRoots,
    VolumeRegistration registration, BackupCountdownStarter startBackupCountdown);

} // namespace corvanta
