#include "volumes/drive_setup.h"

#include <QFileInfo>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "platform/clock.h"
#include "volumes/disk_info.h"
#include "volumes/scan_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

QString bracketed(const QStringList &items)
{
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Clears the "not yet" of the set-up on every way out.
struct InitialisedMark {
    VolumesPart &part;
    ~InitialisedMark() { part.markDrivesInitialised(); }
};

} // namespace

bool isReservedDiskLabel(const QString &label)
{
    static const QStringList reserved{QStringLiteral("REMOVE"), QStringLiteral("System Reserved"), QStringLiteral("Recovery"),
                                      QStringLiteral("EFI System Partition"), QStringLiteral("EFI"), QStringLiteral("WINRE"),
                                      QStringLiteral("WinRE")};
    return reserved.contains(label);
}

QCoro::Task<> attachDriveVolumes(const SqlExecutor &catalogue, VolumesPart &part, QString driveEntry)
{
    const QStringList parts = driveEntry.split(QLatin1Char('|'));
    if (parts.size() < 2)
        co_return;
    const QString root = parts.at(0);
    const QString kind = parts.at(1);
    const std::optional<VolumeInfo> info = co_await readVolumeInfo(root);
    if (!info || info->serial.isEmpty())
        co_return;
    if (info->totalBytes == 0) {
        log(QStringLiteral("[Volume] Auto-skip %1: size=0").arg(root));
        co_return;
    }
    const bool systemDisk = root.isEmpty();
    if (!systemDisk && isReservedDiskLabel(info->label)) {
        log(QStringLiteral("[Volume] Auto-skip %1 (%2): nome riservato").arg(root, info->label));
        co_return;
    }
    const int type = kind == QLatin1String("2") || kind == QLatin1String("4") ? 3 : 0;
    log(QStringLiteral("driveInfo: ") + driveEntry);
    log(QStringLiteral("parts: ") + bracketed(parts));
    log(QStringLiteral("type risultante: %1").arg(type));

    // The system disk's folder volumes carry the disk's serial followed by "-" and a
    // name: a literal prefix test, so "_" or "%" in a serial match only themselves.
    std::vector<SqlVariable> variables{SqlVariable::withString(info->serial), SqlVariable::withInt(systemDisk ? 1 : 0),
                                       SqlVariable::withString(info->serial), SqlVariable::withString(info->serial)};
    const auto matches = co_await selectRows(customSelect(
        catalogue,
        QStringLiteral("SELECT id, label, scan_from, ignored, serial_number FROM volumes "
                       "WHERE serial_number = ? OR (? = 1 AND substr(serial_number, 1, length(?)) = ?) ORDER BY id"),
        std::move(variables)));
    if (!systemDisk) {
        QString diag = QStringLiteral("[Volume][DIAG] %1 (%2) serial=\"%3\" match=%4 ")
                           .arg(root, info->label, info->serial, matches.empty() ? QStringLiteral("false") : QStringLiteral("true"));
        if (!matches.empty()) {
            const ResultRow &first = matches.front();
            diag += QStringLiteral("ignored=%1 storedSerial=\"%2\"")
                        .arg(readOptionalColumn<bool>(first, QStringLiteral("ignored")).value_or(false) ? QStringLiteral("true")
                                                                                                          : QStringLiteral("false"),
                             readOptionalColumn<QString>(first, QStringLiteral("serial_number")).value_or(QString()));
        }
        log(diag);
    }
    for (const ResultRow &row : matches) {
        if (readOptionalColumn<bool>(row, QStringLiteral("ignored")).value_or(false))
            continue;
        const qint64 id = readColumn<qint64>(row, QStringLiteral("id"));
        part.mountVolume(id, root + readOptionalColumn<QString>(row, QStringLiteral("scan_from")).value_or(QString()));
        SqlArgs update{clock().epochMs(), info->totalBytes, info->freeBytes, id};
        co_await executeSql(catalogue, QStringLiteral("UPDATE volumes SET last_seen = ?, total_size = ?, free_size = ? WHERE id = ?"),
                            std::move(update));
        log(QStringLiteral("Volume già noto: %1 su %2")
                .arg(readOptionalColumn<QString>(row, QStringLiteral("label")).value_or(QString()), root));
    }
}

QCoro::Task<> reattachOrphanVolumes(const SqlExecutor &catalogue, VolumesPart &part, QStringList roots)
{
    const auto rows = co_await selectRows(customSelect(
        catalogue, QStringLiteral("SELECT id, label, scan_from, serial_number FROM volumes "
                                  "WHERE ignored = 0 AND scan_from IS NOT NULL ORDER BY id")));
    for (const ResultRow &row : rows) {
        const qint64 id = readColumn<qint64>(row, QStringLiteral("id"));
        if (part._volumeRoots().contains(id) || !readOptionalColumn<QString>(row, QStringLiteral("serial_number")).value_or(QString()).isEmpty())
            continue;
        const QString scanFrom = readColumn<QString>(row, QStringLiteral("scan_from"));
        for (const QString &root : roots) {
            const QString candidate = scanFrom.startsWith(QLatin1Char('/')) ? root + scanFrom : root + QLatin1Char('/') + scanFrom;
            if (QFileInfo(candidate).isDir()) {
                part.mountVolume(id, candidate);
                log(QStringLiteral("[Volume] Orfano riagganciato: %1 → %2")
                        .arg(readOptionalColumn<QString>(row, QStringLiteral("label")).value_or(QString()), candidate));
                break;
            }
        }
    }
}

QCoro::Task<> initialiseDrives(const SqlExecutor &catalogue, VolumesPart &part, VolumesScanHost &host)
{
    {
        InitialisedMark mark{part};
        const QStringList drives = co_await listMountedDrives();
        QStringList roots;
        for (const QString &entry : drives)
            roots << entry.section(QLatin1Char('|'), 0, 0);
        part.setKnownDrives(roots);
        log(QStringLiteral("Drive iniziali: ") + bracketed(roots));
        for (const QString &entry : drives) {
            try {
                co_await attachDriveVolumes(catalogue, part, entry);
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
