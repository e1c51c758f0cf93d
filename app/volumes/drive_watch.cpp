// The 10-s drive check and what a connected drive sets going.
#include "volumes/drive_watch.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "volumes/disk_info.h"
#include "volumes/drive_setup.h"
#include "volumes/scan_host.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

// Runs `step` after the next drawn frame, only while the home screen still exists.
void afterNextFrame(VolumesHost &host, std::function<void()> step)
{
    // The guard is taken now and tested when the step runs. It is tested before homeExists()
    // because `host` is held by reference and may be gone together with its context.
    QPointer<QObject> alive(host.context());
    clock().schedule(0, false, [alive, &host, step = std::move(step)] {
        if (alive && host.homeExists())
            step();
    });
}

bool isArchiveToWatch(const Volume &row)
{
    // The scan folder is required here, so callers may dereference scanFrom once this returns
    // true.
    return row.type == 0 && !row.isBackup && !row.ignored && row.scanFrom.has_value();
}

} // namespace

QList<UserFolder> defaultUserFolders()
{
    struct Standard {
        const char *english;
        const char *italian;
        QStandardPaths::StandardLocation location;
    };
    static const Standard standard[] = {
        {"Pictures", "Immagini", QStandardPaths::PicturesLocation},
        {"Movies", "Filmati", QStandardPaths::MoviesLocation},
        {"Music", "Musica", QStandardPaths::MusicLocation},
        {"Documents", "Documenti", QStandardPaths::DocumentsLocation},
        {"Desktop", "Scrivania", QStandardPaths::DesktopLocation},
    };
    const QString home = QDir::cleanPath(homeDirectory());
    QList<UserFolder> folders;
    for (const Standard &entry : standard) {
        // Both sides of the comparison are cleaned, so a trailing slash cannot hide that a folder
        // is the home folder itself. A location the system cannot determine comes back empty and
        // is skipped.
        const QString path = QDir::cleanPath(QStandardPaths::writableLocation(entry.location));
        if (path.isEmpty() || path == home)
            continue;
        folders.append({QString::fromLatin1(entry.english), QString::fromUtf8(entry.italian), path});
    }
    return folders;
}

QString userFolderLabel(const UserFolder &folder, const QString &language)
{
    // Any other language code gets the English name: "it" or an empty code gives "Mac: Immagini",
    // "en" and "fr" both give "Mac: Pictures".
    const bool italian = language.isEmpty() || language == QLatin1String("it");
    return QStringLiteral("Mac: ") + (italian ? folder.italianName : folder.englishName);
}

QString bracketedList(const QStringList &items)
{
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QCoro::Task<> VolumesPart::checkForNewDrives()
{
    // The first listing hands its drives over itself; a tick meanwhile would hand
    // them over a second time.
    if (!m_drivesListed)
        co_return;
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;
    // Taken before the first suspension. After each co_await the context may have been destroyed,
    // so members are touched only once `alive` has been tested again.
    QPointer<QObject> alive(host.context());
    const QStringList drives = co_await listMountedDrives();
    if (!alive)
        co_return;
    QStringList roots;
    for (const QString &entry : drives)
        roots << entry.section(QLatin1Char('|'), 0, 0);
    // Compared by root alone, the text before the first "|", so a change in the rest of an entry
    // does not make a drive new.
    QStringList newRoots;
    for (const QString &root : roots) {
        if (!m_knownDrives.contains(root))
            newRoots << root;
    }
    // Replaced even when nothing is new, so that removed drives are forgotten. With A and B known
    // and A and C listed, only C is new and B is dropped; when B returns it counts as new again.
    // Doing this before the slow handling also keeps a later tick from handing over the same
    // drives.
    replaceKnownDrives(roots);
    if (newRoots.isEmpty())
        co_return;
    log(QStringLiteral("Nuovi drive rilevati: ") + bracketedList(newRoots));
    for (const QString &entry : drives) {
        const QString root = entry.section(QLatin1Char('|'), 0, 0);
        if (!newRoots.contains(root))
            continue;
        std::exception_ptr failure;
        try {
            co_await onDriveConnected(entry);
            if (!alive)
                co_return;
            // Volumes without a serial come back under the new root as well.
            const VolumeRootMap before = m_volumeRoots;
            // Only the new root is searched; the other drives had their turn when they appeared.
            // The local `database` pointer keeps the catalogue open while the task runs.
            QCoro::Task<> reattach = reattachOrphanVolumes(*database, *this, QStringList{root});
            co_await std::move(reattach);
            if (!alive)
                co_return;
            // The difference from `before` leaves just the volumes mounted by folder. Those
            // matched by serial were mounted inside onDriveConnected, which starts their watchers
            // itself.
            QList<qint64> reattached;
            for (auto it = m_volumeRoots.constBegin(); it != m_volumeRoots.constEnd(); ++it) {
                if (!before.contains(it.key()))
                    reattached << it.key();
            }
            if (!reattached.isEmpty()) {
                const std::vector<Volume> rows = co_await selectFrom(*database, database->volumes()).selectAllRows();
                if (!alive)
                    co_return;
                for (const Volume &row : rows) {
                    if (reattached.contains(row.id) && isArchiveToWatch(row))
                        startFileWatcher(m_volumeRoots.value(row.id), row.id);
                }
            }
        } catch (...) {
            // Catches everything, so the loop goes on to the next drive. The root is already among
            // the known ones, so a failed drive is not tried again until it has disappeared from a
            // listing and come back.
            failure = std::current_exception();
        }
        // One unreadable drive must not keep the others from being handled.
        if (failure)
            log(QStringLiteral("[Volume] Errore drive %1: %2").arg(entry, describeException(failure)));
    }
}

// Takes one "root|kind" entry from identification to mounting, watching and offers. `entry` is a
// copy because the coroutine outlives the caller's expression. checkForNewDrives leaves
// `automaticStart` at its default, while the set-up at start passes false.
QCoro::Task<> VolumesPart::onDriveConnected(QString entry, bool automaticStart)
{
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;
    QPointer<QObject> alive(host.context());
    const QStringList parts = entry.split(QLatin1Char('|'));
    if (parts.size() < 2)
        co_return;
    const QString root = parts.at(0);
    const QString kind = parts.at(1);
    const std::optional<VolumeInfo> info = co_await readVolumeInfo(root);
    // A disk without any id has no identity to match or offer (the system disk always
    // has one); serial-less folder volumes come back through re-attachment.
    if (!alive || !info || info->serial.isEmpty())
        co_return;
    if (info->totalBytes == 0) {
        log(QStringLiteral("[Volume] Auto-skip %1: size=0").arg(root));
        co_return;
    }
    const bool systemDisk = PathService::instance().isSystemDiskRoot(root);
    // The system disk is exempt, so it stays usable even if its label is one of the reserved
    // names.
    if (!systemDisk && isReservedDiskLabel(info->label)) {
        log(QStringLiteral("[Volume] Auto-skip %1 (%2): nome riservato").arg(root, info->label));
        co_return;
    }
    // Kinds "2" and "4" give type 3, anything else type 0. The type only travels with an offer for
    // an unknown disk; a known volume keeps the type of its row.
    const qint64 type = kind == QLatin1String("2") || kind == QLatin1String("4") ? 3 : 0;
    log(QStringLiteral("driveInfo: ") + entry);
    log(QStringLiteral("parts: ") + bracketedList(parts));
    log(QStringLiteral("type risultante: %1").arg(type));
    const QString serial = info->serial;

    // Must come before the volumes are read below: rows given their serial here then match in the
    // same pass. Otherwise the disk could look unknown and be offered as new.
    if (!systemDisk) {
        const std::vector<Volume> legacy = co_await selectFrom(*database, database->volumes())
                                               .addCondition(legacyRootWithoutSerial(root))
                                               .selectAllRows();
        for (const Volume &row : legacy) {
            SqlArgs args{serial, row.id};
            co_await executeSql(
                *database, QStringLiteral("UPDATE volumes SET serial_number = ? WHERE id = ?"), std::move(args));
            log(QStringLiteral("[Volume] Backfill serialNumber per \"%1\" (%2): \"%3\"").arg(row.label, root, serial));
        }
    }

    // The system disk's folder volumes carry its serial followed by "-" and a name: a
    // literal prefix test, so "_" or "%" in a serial match only themselves.
    const std::vector<Volume> all = co_await selectFrom(*database, database->volumes()).selectAllRows();
    if (!alive)
        co_return;
    std::vector<Volume> matches;
    for (const Volume &row : all) {
        // An absent serial becomes an empty string, which cannot equal `serial`, since empty
        // serials were turned away above.
        const QString stored = row.serialNumber.value_or(QString());
        if (stored == serial || (systemDisk && stored.startsWith(serial)))
            matches.push_back(row);
    }
    // The query sets no order, so sorting by id fixes the order of handling and makes the row in
    // the diagnostic line the one with the lowest id.
    std::sort(matches.begin(), matches.end(), [](const Volume &a, const Volume &b) { return a.id < b.id; });
    if (!systemDisk) {
        QString diag
            = QStringLiteral("[Volume][DIAG] %1 (%2) serial=\"%3\" match=%4 ")
                  .arg(root, info->label, serial, matches.empty() ? QStringLiteral("false") : QStringLiteral("true"));
        if (!matches.empty())
            diag += QStringLiteral("ignored=%1 storedSerial=\"%2\"")
                        .arg(matches.front().ignored ? QStringLiteral("true") : QStringLiteral("false"),
                            matches.front().serialNumber.value_or(QString()));
        log(diag);
    }

    if (matches.empty()) {
        // The set holds serials here, not roots, so a disk is offered once even if it comes back
        // under another path. An ignored volume still counts as a match, so its disk does not get
        // here.
        if (m_promptedRoots.contains(serial))
            co_return;
        addPromptedRoot(serial);
        if (systemDisk) {
            // Copied into locals because the step runs after this coroutine has returned and its
            // frame is gone.
            const qint64 total = info->totalBytes;
            const qint64 free = info->freeBytes;
            afterNextFrame(host, [this, serial, total, free, type] {
                enqueueDriveOffer(
                    [this, serial, total, free, type] { return offerMacDisk(serial, total, free, type); });
            });
        } else {
            NewDriveOffer offer{root, info->label, serial, info->totalBytes, info->freeBytes, type};
            afterNextFrame(
                host, [this, offer] { enqueueDriveOffer([this, offer] { return showNewDriveDialog(offer); }); });
        }
        co_return;
    }

    bool anyActive = false;
    for (const Volume &row : matches) {
        if (row.ignored)
            continue;
        anyActive = true;
        const qint64 id = row.id;
        // A volume without a scan folder is mounted at the root of the disk.
        mountVolume(id, root + row.scanFrom.value_or(QString()));
        // Stored stamps use the epoch clock, as they must keep their meaning across restarts. The
        // interval below is kept in memory and uses the monotonic clock, which a change of the
        // system time does not move.
        SqlArgs update{clock().epochMs(), info->totalBytes, info->freeBytes, id};
        co_await executeSql(*database,
            QStringLiteral("UPDATE volumes SET last_seen = ?, total_size = ?, free_size = ? WHERE id = ?"),
            std::move(update));
        if (!alive)
            co_return;
        log(QStringLiteral("Volume già noto: %1 su %2").arg(row.label, root));

        const qint64 now = clock().monotonicMs();
        const auto last = m_lastVolumeConnectAt.constFind(id);
        // At most one reconciliation per volume every ten minutes: 600,000 ms after the last one
        // is still too soon, 600,001 ms is enough. The time is noted only when one runs, so a disk
        // plugged in repeatedly does not keep pushing it back.
        if (last == m_lastVolumeConnectAt.constEnd() || now - *last > kReconcileEveryMs) {
            noteVolumeConnect(id, now);
            host.reconcileVolumeCopies(id);
        }

        // A backup without a scan folder also takes this branch, but isArchiveToWatch rejects it,
        // so it is mounted without a watcher.
        if (!row.isBackup || !row.scanFrom) {
            const QString rowSerial = row.serialNumber.value_or(QString());
            // Shares the set with the offers for unknown disks, so a disk already offered as new
            // is not offered a second time under the same serial.
            if (row.type == 3 && !m_promptedRoots.contains(rowSerial)) {
                addPromptedRoot(rowSerial);
                const QString folder = withTrailingSlash(root);
                afterNextFrame(host, [this, row, folder] {
                    enqueueDriveOffer([this, row, folder] { return offerKnownDisk(row, folder); });
                });
            } else if (isArchiveToWatch(row)) {
                // The watchers of start-up cover only the disks present then.
                if (const std::optional<QString> mounted = mountedPath(id, *row.scanFrom))
                    startFileWatcher(*mounted, id);
            }
            continue;
        }

        const std::optional<QString> mounted = mountedPath(id, *row.scanFrom);
        if (!mounted)
            continue;
        startBackupVolumeWatcher(*mounted, id);
        // A backup never scanned is not recent. One scanned three hours ago gets its countdown
        // when the disk is plugged in later, but is skipped when the application starts with the
        // disk present.
        const bool recent = row.lastScanned && clock().epochMs() - *row.lastScanned < kRecentBackupScanMs;
        if (automaticStart || !recent) {
            const QString folder = *mounted;
            const qint64 rowType = row.type;
            afterNextFrame(host, [this, id, folder, rowType] { host.startBackupCountdown(id, folder, rowType); });
        } else {
            log(QStringLiteral("[Backup] Scansionato nelle ultime 24h, skip avvio automatico"));
        }
    }

    // Nothing has suspended since the last test of `alive`, so `host` can be used directly. The
    // check runs detached, and the drive handling does not wait for it.
    if (host.homeExists())
        runDetached(host.checkBackupWarnings());

    // Ends here at start, and also when every matching volume is ignored.
    if (!automaticStart || !anyActive)
        co_return;
    const SettingsStore settings(*database);
    const std::optional<qint64> lastCatchUp
        = co_await settings.getLocalIntSetting(*database, settingsKey::thumbReconnectRetryAt);
    // The stamp is kept in the catalogue's local settings, so the twelve hours also hold across
    // restarts. Without a stamp the catch-up goes ahead.
    const qint64 nowEpoch = clock().epochMs();
    if (lastCatchUp && nowEpoch - *lastCatchUp < kThumbnailCatchUpEveryMs) {
        log(QStringLiteral("[AutoThumb] Riconnessione disco: recupero miniature già fatto meno di 12h fa, salto"));
        co_return;
    }
    // Stamped before the work is scheduled: when two disks arrive in the same check, the second is
    // handled after this write and finds the interval already running.
    co_await settings.setLocalIntSetting(*database, settingsKey::thumbReconnectRetryAt, nowEpoch);
    co_await settings.deleteLocalSetting(*database, settingsKey::thumbIdleFileCount);
    co_await settings.deleteLocalSetting(*database, settingsKey::thumbIdleCheckedAt);
    // The settings calls above use only the catalogue held by this coroutine; `host` needs the
    // guard again after them.
    if (alive && host.homeExists())
        host.scheduleAutoThumbnails();
}

QCoro::Task<> VolumesPart::relabelHomeFolderVolumes()
{
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;
    // Read once before the first suspension, so all folders get the same language and no member is
    // touched after a co_await.
    const QString language = host.uiLanguage();
    for (const UserFolder &folder : defaultUserFolders()) {
        const QString label = userFolderLabel(folder, language);
        SqlArgs args{label, label, folder.path};
        // Only labels with the "Mac: " prefix on exactly this folder change, so a volume renamed
        // without the prefix keeps its name. With "en", "Mac: Immagini" becomes "Mac: Pictures";
        // the != test leaves rows that already have the right label unwritten. The label is bound
        // twice, once for SET and once for that test.
        co_await executeSql(*database,
            QStringLiteral("UPDATE volumes SET label = ? WHERE label LIKE 'Mac: %' AND label != ? AND scan_from = ?"),
            std::move(args));
    }
}

} // namespace corvanta
