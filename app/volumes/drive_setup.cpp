/*
 * Matches the volumes of the catalogue with the disks mounted now and records each match as a
 * mount on the VolumesPart, which holds the state shared here: known drives, mounted roots and
 * watched backups. A disk is recognised by its serial number first; volumes without one are then
 * looked for by their scan folder under the drive roots. Watchers come last because they need the
 * mounted paths. At start the drives go through onDriveConnected one by one, while a replaced
 * catalogue is matched directly, once forgetVolumes has dropped the ids of the old one.
 */
#include "volumes/drive_setup.h"

#include <QFileInfo>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "platform/clock.h"
#include "volumes/disk_info.h"
#include "volumes/drive_watch.h"
#include "volumes/folder_cover.h"
#include "volumes/file_watchers.h"
#include "volumes/scan_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

// Clears the "not yet" of the set-up on every way out.
struct InitialisedMark {
    // A reference, so the part must outlive the block that holds the mark. The destructor also
    // runs when the drive listing or the re-attachment throws.
    VolumesPart &part;
    ~InitialisedMark() { part.markDrivesInitialised(); }
};

} // namespace

bool isReservedDiskLabel(const QString &label)
{
    // The match is exact and case-sensitive, which is why "WINRE" and "WinRE" both stand here;
    // "Winre" would pass as an ordinary disk.
    static const QStringList reserved{QStringLiteral("REMOVE"), QStringLiteral("System Reserved"),
        QStringLiteral("Recovery"), QStringLiteral("EFI System Partition"), QStringLiteral("EFI"),
        QStringLiteral("WINRE"), QStringLiteral("WinRE")};
    return reserved.contains(label);
}

// `roots` is taken by value so that the coroutine owns the list across its suspensions;
// `catalogue` and `part` are references the caller keeps alive until the task ends.
QCoro::Task<> reattachOrphanVolumes(const SqlExecutor &catalogue, VolumesPart &part, QStringList roots)
{
    const auto rows = co_await selectRows(customSelect(catalogue,
        QStringLiteral("SELECT id, label, scan_from, serial_number FROM volumes "
                       "WHERE ignored = 0 AND scan_from IS NOT NULL ORDER BY id")));
    for (const ResultRow &row : rows) {
        const qint64 id = readColumn<qint64>(row, QStringLiteral("id"));
        // Rows mounted by serial beforehand are skipped, so callers run the serial match first. A
        // null and an empty serial count the same.
        if (part._volumeRoots().contains(id)
            || !readOptionalColumn<QString>(row, QStringLiteral("serial_number")).value_or(QString()).isEmpty())
            continue;
        const QString scanFrom = readColumn<QString>(row, QStringLiteral("scan_from"));
        for (const QString &root : roots) {
            // Avoids a doubled or missing slash: root "/Volumes/X" with "/Foto" or with "Foto"
            // gives "/Volumes/X/Foto" both times.
            const QString candidate
                = scanFrom.startsWith(QLatin1Char('/')) ? root + scanFrom : root + QLatin1Char('/') + scanFrom;
            if (QFileInfo(candidate).isDir()) {
                part.mountVolume(id, candidate);
                log(QStringLiteral("[Volume] Orfano riagganciato: %1 → %2")
                        .arg(readOptionalColumn<QString>(row, QStringLiteral("label")).value_or(QString()), candidate));
                // From now on it knows its disk, as a folder volume of it.
                const std::optional<VolumeInfo> disk = co_await readVolumeInfo(root);
                // A disk that reports no serial leaves the row as it is: mounted now, and searched
                // for by folder again next time.
                if (disk && !disk->serial.isEmpty()) {
                    SqlArgs args{folderVolumeSerial(disk->serial, scanFrom), id};
                    // The COALESCE test repeats the check on the row at write time, so a serial
                    // stored since the SELECT is not overwritten.
                    co_await executeSql(catalogue,
                        QStringLiteral("UPDATE volumes SET serial_number = ? WHERE id = ? "
                                       "AND COALESCE(serial_number, '') = ''"),
                        std::move(args));
                }
                // The first root in list order wins, even if a later disk has a folder of the same
                // path.
                break;
            }
        }
    }
}

void forgetVolumes(VolumesPart &part)
{
    part.stopAllWatchers();
    part.clearVolumeConnects();
    // The ids are copied out first, because unmounting changes the map they come from.
    const QList<qint64> mounted = part._volumeRoots().keys();
    for (qint64 id : mounted)
        part.unmountVolume(id);
    const QSet<qint64> watched = part.watchedBackupVolumeIds();
    for (qint64 id : watched)
        part.setBackupVolumeWatched(id, false);
}

QCoro::Task<> attachDriveVolumes(const SqlExecutor &catalogue, VolumesPart &part)
{
    const QStringList drives = co_await listMountedDrives();
    const auto rows = co_await selectRows(customSelect(catalogue,
        QStringLiteral("SELECT id, serial_number, scan_from, is_backup FROM volumes WHERE ignored = 0 ORDER BY id")));
    QStringList roots;
    for (const QString &entry : drives) {
        const QString root = entry.section(QLatin1Char('|'), 0, 0);
        // Added before the serial is checked: a disk without a serial can still hold the folder of
        // an orphan volume.
        roots << root;
        const std::optional<VolumeInfo> info = co_await readVolumeInfo(root);
        if (!info || info->serial.isEmpty())
            continue;
        const bool systemDisk = PathService::instance().isSystemDiskRoot(root);
        for (const ResultRow &row : rows) {
            const QString stored
                = readOptionalColumn<QString>(row, QStringLiteral("serial_number")).value_or(QString());
            // The dash keeps similar serials apart on other disks than the system one: for "AB1",
            // the stored "AB1-x" matches and "AB12" does not. There is no break after a match,
            // since one disk can carry several volumes.
            if (stored.isEmpty()
                || !(stored == info->serial || (systemDisk && stored.startsWith(info->serial))
                    || stored.startsWith(info->serial + QLatin1Char('-'))))
                continue;
            const QString scanFrom = readOptionalColumn<QString>(row, QStringLiteral("scan_from")).value_or(QString());
            part.mountVolume(readColumn<qint64>(row, QStringLiteral("id")), root + scanFrom);
        }
    }
    co_await reattachOrphanVolumes(catalogue, part, roots);
    co_await part.startVolumeWatchers();
    // Runs after the re-attachment, so a backup volume found only by its folder is mounted by now
    // and gets its watcher too.
    for (const ResultRow &row : rows) {
        const std::optional<QString> scanFrom = readOptionalColumn<QString>(row, QStringLiteral("scan_from"));
        if (!readColumn<bool>(row, QStringLiteral("is_backup")) || !scanFrom)
            continue;
        const qint64 id = readColumn<qint64>(row, QStringLiteral("id"));
        if (const std::optional<QString> mounted = part.mountedPath(id, *scanFrom))
            part.startBackupVolumeWatcher(*mounted, id);
    }
}

QCoro::Task<> initialiseDrives(const SqlExecutor &catalogue, VolumesPart &part, VolumesScanHost &host)
{
    {
        // The inner block ends before the watchers start, so the drives are marked as initialised
        // without waiting for them.
        InitialisedMark mark{part};
        const QStringList drives = co_await listMountedDrives();
        QStringList roots;
        for (const QString &entry : drives)
            roots << entry.section(QLatin1Char('|'), 0, 0);
        // Recorded before any drive is handled, so that the periodic check does not take these
        // roots for new ones.
        part.setKnownDrives(roots);
        log(QStringLiteral("Drive iniziali: ") + bracketedList(roots));
        for (const QString &entry : drives) {
            try {
                // With false, a backup scanned within the last day starts no countdown, and the
                // thumbnail catch-up is left out.
                QCoro::Task<> connect = part.onDriveConnected(entry, false);
                co_await std::move(connect);
            } catch (const std::exception &error) {
                // One unreadable drive must not keep the others unmounted.
                log(QStringLiteral("[Volume] Errore drive %1: %2").arg(entry, QString::fromUtf8(error.what())));
            }
        }
        co_await reattachOrphanVolumes(catalogue, part, roots);
    }
    try {
        QCoro::Task<> watchers = part.startVolumeWatchers();
        co_await std::move(watchers);
    } catch (const std::exception &error) {
        // The volumes could not be read: the timers still start, the rescan covers them.
        log(QStringLiteral("[Watcher] watcher non avviati: %1").arg(QString::fromUtf8(error.what())));
    }
    host.startPeriodicTimers();
    log(QStringLiteral("FileWatcher avviato"));
}

} // namespace corvanta
