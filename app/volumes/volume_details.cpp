// The volume manager's data: its figures, the edit window's working copy and writes.
#include "volumes/volume_details.h"

#include <algorithm>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/typed_queries.h"
#include "core/folder_choice.h"
#include "core/path_service.h"
#include "volumes/backup_folder.h"
#include "volumes/disk_info.h"

namespace corvanta {
namespace {

// A file at three distinct paths on one volume has cnt 3: two extra copies, and twice its size
// wasted. A path recorded twice counts once. Volumes without duplicates give no row.
const QString kDuplicatesSql = QStringLiteral(
    "SELECT dup.volume_id AS volume_id, SUM(dup.cnt - 1) AS extra_copies, "
    "SUM((dup.cnt - 1) * COALESCE(mf.size, 0)) AS wasted_bytes FROM ( SELECT file_id, volume_id, "
    "COUNT(DISTINCT path) AS cnt FROM copies WHERE volume_id IS NOT NULL AND path IS NOT NULL AND path != '' "
    "AND status != 2 GROUP BY file_id, volume_id ) dup JOIN files mf ON mf.id = dup.file_id WHERE dup.cnt > 1 "
    "GROUP BY dup.volume_id");
// The size is added for each live copy row, so two copies of a 10-byte file on one volume count as
// 20 tracked bytes.
const QString kTrackedSql = QStringLiteral(
    "SELECT c.volume_id AS volume_id, SUM(COALESCE(mf.size, 0)) AS tracked_bytes FROM copies c JOIN files mf "
    "ON mf.id = c.file_id WHERE c.volume_id IS NOT NULL AND c.path IS NOT NULL AND c.path != '' AND c.status != 2 "
    "GROUP BY c.volume_id");
// COUNT(DISTINCT) takes a single expression, so file and path are joined into one key. The ':'
// keeps file 1 at "2/a" apart from file 12 at "/a".
const QString kCountsSql = QStringLiteral(
    "SELECT volume_id, COUNT(DISTINCT file_id) AS n_files, COUNT(DISTINCT file_id || ':' || path) AS n_copies "
    "FROM copies WHERE volume_id IS NOT NULL AND path IS NOT NULL AND path != '' AND status != 2 "
    "GROUP BY volume_id");
// The inner query counts the different volumes of each file, the outer one how many files share
// that number. Two copies on the same volume count as one volume.
const QString kSpreadSql = QStringLiteral(
    "SELECT n_volumes, COUNT(*) AS n_files FROM ( SELECT file_id, COUNT(DISTINCT volume_id) AS n_volumes "
    "FROM copies WHERE volume_id IS NOT NULL AND path IS NOT NULL AND path != '' AND status != 2 "
    "GROUP BY file_id ) GROUP BY n_volumes");
// Once HAVING has kept the files that sit on a single volume, MAX(volume_id) is simply that
// volume, which can then be compared with the bound id.
const QString kCloudOnlySql = QStringLiteral(
    "SELECT COUNT(*) AS n FROM ( SELECT file_id FROM copies WHERE volume_id IS NOT NULL AND path IS NOT NULL "
    "AND path != '' AND status != 2 GROUP BY file_id HAVING COUNT(DISTINCT volume_id) = 1 "
    "AND MAX(volume_id) = ? )");

qint64 integerOrZero(const ResultRow &row, QStringView column)
{
    return readOptionalColumn<qint64>(row, column).value_or(0);
}

// The first mounted drive whose serial is the volume's, or the start of a system-disk
// folder volume's serial.
QCoro::Task<std::optional<std::pair<QString, VolumeInfo>>> findDriveBySerial(Volume volume)
{
    // An empty serial identifies no disk, so it is refused here and, for the drives, in the loop
    // below.
    const QString serial = volume.serialNumber.value_or(QString());
    if (serial.isEmpty())
        co_return std::nullopt;
    QCoro::Task<QStringList> listing = listMountedDrives();
    const QStringList drives = co_await std::move(listing);
    for (const QString &entry : drives) {
        // The root is the text before the first '|'; an entry without one is taken whole.
        const QString root = entry.section(QLatin1Char('|'), 0, 0);
        QCoro::Task<std::optional<VolumeInfo>> reading = readVolumeInfo(root);
        const std::optional<VolumeInfo> info = co_await std::move(reading);
        if (!info || info->serial.isEmpty())
            continue;
        // The dash marks where the disk's serial ends: drive "AB12" matches the volumes "AB12" and
        // "AB12-x" but not "AB123". The first match in listing order wins.
        if (serial == info->serial || serial.startsWith(info->serial + QLatin1Char('-')))
            co_return std::make_pair(root, *info);
    }
    co_return std::nullopt;
}

} // namespace

void sortForVolumeManager(std::vector<Volume> &rows)
{
    // The sort is stable, so volumes with the same flag and the same label in lower case keep the
    // order they came in.
    std::stable_sort(rows.begin(), rows.end(), [](const Volume &a, const Volume &b) {
        if (a.ignored != b.ignored)
            return !a.ignored;
        return a.label.toLower() < b.label.toLower();
    });
}

bool isCloudFolderVolume(const Volume &volume)
{
    // A substring test: "OneDrive - Work" counts as a cloud folder, "onedrive" does not.
    for (const char *provider : {"OneDrive", "Google Drive", "Dropbox", "iCloud Drive"}) {
        if (volume.label.contains(QLatin1String(provider), Qt::CaseSensitive))
            return true;
    }
    return false;
}

QCoro::Task<std::vector<Volume>> readVolumeRows(std::shared_ptr<CatalogueDatabase> database)
{
    QCoro::Task<std::vector<Volume>> reading = selectFrom(*database, database->volumes()).selectAllRows();
    std::vector<Volume> rows = co_await std::move(reading);
    co_return rows;
}

// The queries run one after another, and the shared pointer held by the coroutine keeps the
// database alive across the awaits. A volume missing from an aggregate gets no map entry, so
// whoever reads the maps must take an absent key as zero.
QCoro::Task<VolumeStats> readVolumeFigures(std::shared_ptr<CatalogueDatabase> database, std::vector<Volume> rows)
{
    VolumeStats stats;
    sortForVolumeManager(rows);
    // From here on the rows are read from stats.volumeRows, as `rows` has been moved from.
    stats.volumeRows = std::move(rows);

    QCoro::Task<std::vector<ResultRow>> duplicates = selectRows(customSelect(*database, kDuplicatesSql));
    const std::vector<ResultRow> duplicatesRows = co_await std::move(duplicates);
    for (const ResultRow &row : duplicatesRows)
        stats.duplicateStats.insert(readColumn<qint64>(row, u"volume_id"),
            DuplicateStat{integerOrZero(row, u"extra_copies"), integerOrZero(row, u"wasted_bytes")});

    QCoro::Task<std::vector<ResultRow>> tracked = selectRows(customSelect(*database, kTrackedSql));
    const std::vector<ResultRow> trackedRows = co_await std::move(tracked);
    for (const ResultRow &row : trackedRows)
        stats.trackedBytes.insert(readColumn<qint64>(row, u"volume_id"), integerOrZero(row, u"tracked_bytes"));

    QCoro::Task<std::vector<ResultRow>> counts = selectRows(customSelect(*database, kCountsSql));
    const std::vector<ResultRow> countsRows = co_await std::move(counts);
    for (const ResultRow &row : countsRows) {
        const qint64 id = readColumn<qint64>(row, u"volume_id");
        stats.fileCounts.insert(id, integerOrZero(row, u"n_files"));
        stats.copyCounts.insert(id, integerOrZero(row, u"n_copies"));
    }

    QCoro::Task<std::vector<ResultRow>> spread = selectRows(customSelect(*database, kSpreadSql));
    const std::vector<ResultRow> spreadRows = co_await std::move(spread);
    for (const ResultRow &row : spreadRows) {
        // Added rather than assigned, because several counts can share the last bucket: 10 files
        // on 4 volumes and 2 files on 6 volumes make 12 under key 4.
        const qint64 n = std::clamp<qint64>(integerOrZero(row, u"n_volumes"), 1, 4);
        stats.copyHistogram[n] += integerOrZero(row, u"n_files");
    }

    for (const Volume &volume : stats.volumeRows) {
        if (!isCloudFolderVolume(volume))
            continue;
        QCoro::Task<ResultRow> counting
            = firstRowOf(customSelect(*database, kCloudOnlySql, {SqlVariable::withInt(volume.id)}));
        const ResultRow counted = co_await std::move(counting);
        const qint64 n = integerOrZero(counted, u"n");
        // Zero is not stored: a cloud folder without files of its own has no entry, just like a
        // volume that is not a cloud folder.
        if (n > 0)
            stats.cloudOnlyCounts.insert(volume.id, n);
    }
    co_return stats;
}

QCoro::Task<std::optional<QString>> findMountRootBySerial(Volume volume)
{
    QCoro::Task<std::optional<std::pair<QString, VolumeInfo>>> finding = findDriveBySerial(std::move(volume));
    const std::optional<std::pair<QString, VolumeInfo>> drive = co_await std::move(finding);
    if (!drive)
        co_return std::nullopt;
    co_return withTrailingSlash(drive->first);
}

QCoro::Task<std::optional<qint64>> findDriveFreeBytesBySerial(Volume volume)
{
    QCoro::Task<std::optional<std::pair<QString, VolumeInfo>>> finding = findDriveBySerial(std::move(volume));
    const std::optional<std::pair<QString, VolumeInfo>> drive = co_await std::move(finding);
    if (!drive)
        co_return std::nullopt;
    co_return drive->second.freeBytes;
}

QCoro::Task<VolumeEditState> loadVolumeEditState(std::shared_ptr<CatalogueDatabase> database, Volume volume)
{
    VolumeEditState state;
    QCoro::Task<std::optional<QString>> finding = findMountRootBySerial(volume);
    std::optional<QString> mount = co_await std::move(finding);
    // "/" becomes "" and "/media/disk/" becomes "/media/disk", the form scanFolderToStore compares
    // with. An empty root therefore means the system disk, while no value means that the volume is
    // not connected.
    if (mount && mount->endsWith(QLatin1Char('/')))
        mount->chop(1);
    state.mountRoot = mount;
    // This lists the drives a second time, so a disk unplugged in between can leave a mount root
    // without free bytes.
    QCoro::Task<std::optional<qint64>> freeing = findDriveFreeBytesBySerial(volume);
    state.driveFreeBytes = co_await std::move(freeing);
    state.labelText = volume.label;
    state.scanFolderText = volume.scanFrom.value_or(QString());
    state.ignored = volume.ignored;
    state.isBackup = volume.isBackup;
    state.backupPath = volume.backupPath;
    // The switch is read by its own statement, not from the Volume passed in. A missing row, a
    // NULL or a value other than 1 reads as off.
    QCoro::Task<std::optional<ResultRow>> reading = selectFirstOrNull(customSelect(*database,
        QStringLiteral("SELECT orphan_backup_only FROM volumes WHERE id = ?"), {SqlVariable::withInt(volume.id)}));
    const std::optional<ResultRow> row = co_await std::move(reading);
    state.orphanOnly = row && readOptionalColumn<qint64>(*row, u"orphan_backup_only").value_or(0) == 1;
    co_return state;
}

// Both the save and backupFolderRefusal call this, so the folder that is checked is the folder
// that is written. Without a mount root, a typed path that has a volume root of its own cannot be
// matched to this volume, and the stored folder stays. The result is empty when nothing usable was
// typed and nothing was stored.
QString scanFolderToStore(const QString &typed, const Volume &volume, const std::optional<QString> &mountRoot)
{
    const QString trimmed = typed.trimmed();
    const QString stored = volume.scanFrom.value_or(QString());
    if (trimmed.isEmpty())
        return stored;
    const QString root = volumeRootOf(trimmed);
    // A stored form, or a path of the system disk, is taken as it stands.
    if (root.isEmpty())
        return trimmed;
    // Kept whole, the mount root would be prefixed twice when the volume is mounted;
    // a path of another disk cannot become this volume's folder.
    if (mountRoot && root.toLower() == mountRoot->toLower())
        return stripVolumeRoot(trimmed);
    return stored;
}

// `volume` supplies the fallbacks for a blank label, an unusable scan folder and an unset backup
// path, so it should be the row as it stood when the state was loaded. Call backupFolderRefusal
// first: this function does not ask it, and writes whatever the state holds.
QCoro::Task<> writeVolumeEditState(std::shared_ptr<CatalogueDatabase> database, Volume volume, VolumeEditState state)
{
    const QString trimmedLabel = state.labelText.trimmed();
    const QString label = trimmedLabel.isEmpty() ? volume.label : trimmedLabel;
    const QString scanFolder = scanFolderToStore(state.scanFolderText, volume, state.mountRoot);
    // Turning the backup off keeps the stored path. With it on, a chosen path wins; otherwise the
    // path is derived from the scan folder about to be stored, not from the old one.
    std::optional<QString> backupPath = volume.backupPath;
    if (state.isBackup)
        backupPath = state.backupPath ? *state.backupPath : backupFolderPath(scanFolder);

    VolumesCompanion change;
    change.label = label;
    // When there was no scan folder and none is given, the field is left unset, so the column is
    // not turned into an empty string.
    if (!scanFolder.isEmpty() || volume.scanFrom)
        change.scanFrom = scanFolder;
    change.ignored = state.ignored;
    change.isBackup = state.isBackup;
    change.backupPath = backupPath;
    QCoro::Task<int> updating
        = updateTable(*database, database->volumes()).addCondition(volumeIdIs(volume.id)).updateRows(change);
    co_await std::move(updating);
    // The switch has a meaning only for a backup volume, so saving with the backup off clears it
    // even if the state still has it on.
    const qint64 orphanOnly = state.isBackup && state.orphanOnly ? 1 : 0;
    QCoro::Task<> flagging = executeSql(*database,
        QStringLiteral("UPDATE volumes SET orphan_backup_only = ? WHERE id = ?"), SqlArgs{orphanOnly, volume.id});
    co_await std::move(flagging);
    // A backup folder chosen outside the scan folder: the scan folder moves up to hold it.
    if (state.isBackup) {
        // This receives the volume's id and not the new values, so it has to come after the update
        // that stores the scan folder and the backup path.
        QCoro::Task<BackupFolderCover> covering = coverBackupFolder(*database, volume.id, rootMayBeScanned(state));
        co_await std::move(covering);
    }
}

bool rootMayBeScanned(const VolumeEditState &state)
{
    // Only a disk under a mount base: the system disk's root is the whole computer.
    return state.mountRoot && !state.mountRoot->isEmpty();
}

std::optional<QString> backupFolderRefusal(const Volume &volume, const VolumeEditState &state)
{
    if (!state.isBackup)
        return std::nullopt;
    const QString scanFolder = scanFolderToStore(state.scanFolderText, volume, state.mountRoot);
    // The same choice as in writeVolumeEditState; the two must stay in step, or the check would
    // judge a different path from the one saved.
    const QString backupPath = state.backupPath ? *state.backupPath : backupFolderPath(scanFolder);
    // With no scan folder either typed or stored, there is nothing that would have to cover the
    // backup folder, so the save is let through.
    if (scanFolder.isEmpty() && !volume.scanFrom)
        return std::nullopt;
    if (scanFolderCovering(scanFolder, backupPath, rootMayBeScanned(state)))
        return std::nullopt;
    return backupPath;
}

QCoro::Task<> deleteVolumeRow(std::shared_ptr<CatalogueDatabase> database, qint64 volumeId)
{
    // An id that has no row deletes nothing; the count is dropped, so the caller is not told.
    QCoro::Task<int> deleting
        = deleteFrom(*database, database->volumes()).addCondition(volumeIdIs(volumeId)).deleteRows();
    co_await std::move(deleting);
}

QCoro::Task<BackupFolderChoice> chooseBackupFolder(Volume volume, QString confirmButtonText)
{
    QCoro::Task<std::optional<QString>> finding = findMountRootBySerial(volume);
    const std::optional<QString> mount = co_await std::move(finding);
    if (!mount)
        co_return BackupFolderChoice{BackupFolderChoice::Result::NotConnected, {}};
    QCoro::Task<std::optional<QString>> choosing = chooseFolder(*mount, confirmButtonText);
    const std::optional<QString> picked = co_await std::move(choosing);
    if (!picked || picked->isEmpty())
        co_return BackupFolderChoice{BackupFolderChoice::Result::Cancelled, {}};
    QString chosen = *picked;
    // With the slash in place, picking the mount root itself passes the prefix test, while
    // "/media/disk2" does not pass for the mount "/media/disk/".
    if (!chosen.endsWith(QLatin1Char('/')))
        chosen += QLatin1Char('/');
    // The prefix test alone lets any path through for a system-disk volume (mount "/"):
    // the chosen folder's own disk must be the volume's.
    const bool sameDisk = withTrailingSlash(volumeRootOf(chosen)).toLower() == mount->toLower();
    if (!sameDisk || !chosen.toLower().startsWith(mount->toLower()))
        co_return BackupFolderChoice{BackupFolderChoice::Result::OtherDisk, {}};
    // The backup path is built on the full path first, then loses its volume root to reach the
    // stored form.
    co_return BackupFolderChoice{BackupFolderChoice::Result::Chosen, stripVolumeRoot(backupFolderPath(chosen))};
}

} // namespace corvanta

namespace corvanta {
namespace {

VolumeManagerPresenter &managerPresenter()
{
    // Built on first use, so a presenter set during another file's static initialisation already
    // finds it constructed.
    static VolumeManagerPresenter instance;
    return instance;
}

} // namespace

void setVolumeManagerPresenter(VolumeManagerPresenter presenter)
{
    // An empty function takes the screen away again; later calls to presentVolumeManager then
    // complete at once.
    managerPresenter() = std::move(presenter);
}

QCoro::Task<> presentVolumeManager(QObject *uiContext, DiskDetailsConfig config)
{
    if (!managerPresenter())
        co_return;
    // The copy lives in this coroutine until the screen closes. If the presenter is replaced
    // meanwhile, a lambda coroutine still finds its captures, which belong to the function object
    // and not to its own frame.
    const VolumeManagerPresenter show = managerPresenter();
    QCoro::Task<> shown = show(uiContext, std::move(config));
    co_await std::move(shown);
}

} // namespace corvanta
