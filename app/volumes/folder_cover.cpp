/*
 * Decides whether one volume's folder lies inside another's, and folds such nested volumes into
 * one in the catalogue. Folders that can be reached are compared by symlink-free path and device
 * number, others by disk serial and stored path. volumeCoveringFolder answers for a single folder
 * without changing anything. mergeOverlappingVolumes loads the volumes once, sorts them by path
 * length, and moves the copies of each inner volume to its outer one before deleting the inner
 * row. Its prefixBelow relies on sameTree having accepted the pair first.
 */
#include "volumes/folder_cover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/typed_queries.h"

namespace corvanta {
namespace {

// A folder that exists on disk now, with symlinks resolved, so two spellings of one place compare
// equal.
struct RealFolder {
    QString path;
    dev_t device = 0;
};

// Answers nothing for an empty path, a missing folder or something that is not a directory, so
// callers treat these as "cannot compare".
std::optional<RealFolder> realFolderOf(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QString real = QFileInfo(path).canonicalFilePath();
    struct stat facts { };
    if (real.isEmpty() || ::stat(QFile::encodeName(real).constData(), &facts) != 0 || !S_ISDIR(facts.st_mode))
        return std::nullopt;
    return RealFolder{real, facts.st_dev};
}

} // namespace

// Takes what stands before the first dash: "AB12-Photos/2024" gives "AB12". A serial without a
// dash is returned whole, a missing one as empty.
QString diskSerialOf(const std::optional<QString> &serial)
{
    const QString text = serial.value_or(QString());
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    return dash < 0 ? text : text.left(dash);
}

QString folderVolumeSerial(const QString &diskSerial, const QString &folder)
{
    return diskSerial + QLatin1Char('-') + stripVolumeRoot(QDir::cleanPath(folder));
}

// The slash added to the outer path keeps siblings apart: "/a/Photos2" is not below "/a/Photos",
// while "/a/Photos/x" is. Purely textual, so symlinks must be resolved beforehand.
bool isFolderAtOrBelow(const QString &inner, const QString &outer)
{
    const QString in = QDir::cleanPath(inner);
    const QString out = QDir::cleanPath(outer);
    // Root needs its own case, since adding a slash would give "//", which no cleaned absolute
    // path below it starts with.
    if (in == out || out == QLatin1String("/"))
        return in.startsWith(QLatin1Char('/')) || in == out;
    return in.startsWith(out + QLatin1Char('/'));
}

// The first match in the order of the list wins, not the closest folder. Without exceptId no
// volume is left out.
std::optional<Volume> volumeCoveringFolder(const std::vector<Volume> &volumes, const VolumeRootMap &roots,
    const QString &folder, const QString &diskSerial, std::optional<qint64> exceptId)
{
    const std::optional<RealFolder> real = realFolderOf(folder);
    const QString stripped = stripVolumeRoot(QDir::cleanPath(folder));
    for (const Volume &volume : volumes) {
        // An empty scan folder is the disk's root.
        if (volume.ignored || !volume.scanFrom || volume.id == exceptId)
            continue;
        const auto mounted = roots.constFind(volume.id);
        if (mounted != roots.constEnd()) {
            // One disk: the same mount root, and the same device below it.
            if (volumeRootOf(*mounted) != volumeRootOf(QDir::cleanPath(folder)))
                continue;
            const std::optional<RealFolder> outer = realFolderOf(*mounted);
            // The device check rejects a folder whose path is nested but which sits on another
            // file system mounted there.
            if (real && outer && real->device == outer->device && isFolderAtOrBelow(real->path, outer->path))
                return volume;
            // For a mounted volume the real paths decide alone; the serial comparison below serves
            // only volumes without a current root.
            continue;
        }
        const QString serial = diskSerialOf(volume.serialNumber);
        const QString stored = volume.scanFrom->isEmpty() ? QStringLiteral("/") : *volume.scanFrom;
        if (!serial.isEmpty() && serial == diskSerial && isFolderAtOrBelow(stripped, stored))
            return volume;
    }
    return std::nullopt;
}

namespace {

// A volume's folder as the merge compares it.
struct StoredFolder {
    Volume volume;
    QString disk;
    QString folder; // stored form, cleaned
    std::optional<RealFolder> real; // for folders of this computer
};

// Two known disks that differ are never one tree, even when their paths nest. Real paths count
// only when at least one side has no disk serial.
bool sameTree(const StoredFolder &outer, const StoredFolder &inner)
{
    if (!outer.disk.isEmpty() && outer.disk == inner.disk)
        return isFolderAtOrBelow(inner.folder, outer.folder);
    if ((outer.disk.isEmpty() || inner.disk.isEmpty()) && outer.real && inner.real)
        return outer.real->device == inner.real->device && isFolderAtOrBelow(inner.real->path, outer.real->path);
    return false;
}

// The stored path of `inner`'s folder below `outer`'s, "" when they are one.
QString prefixBelow(const StoredFolder &outer, const StoredFolder &inner)
{
    // Must pick the same form of path as sameTree did. Only after sameTree accepted the pair is it
    // certain that both real paths are set here.
    const bool byRealPath = !(!outer.disk.isEmpty() && outer.disk == inner.disk);
    const QString out = byRealPath ? outer.real->path : outer.folder;
    const QString in = byRealPath ? inner.real->path : inner.folder;
    if (in == out)
        return {};
    // Skips the outer path and its slash: "/p/Pictures" and "/p/Pictures/2024/May" give
    // "2024/May". Root already ends in the slash, so one character is dropped.
    QString rest = in.mid(out == QLatin1String("/") ? 1 : out.size() + 1);
    return rest;
}

} // namespace

QCoro::Task<int> mergeOverlappingVolumes(CatalogueDatabase &database, std::function<void(const QString &)> logLine)
{
    const std::vector<Volume> all = co_await selectFrom(database, database.volumes()).selectAllRows();
    std::vector<StoredFolder> folders;
    for (const Volume &volume : all) {
        if (volume.isBackup || volume.ignored || !volume.scanFrom)
            continue;
        const QString stored = volume.scanFrom->isEmpty() ? QStringLiteral("/") : *volume.scanFrom;
        StoredFolder entry{volume, diskSerialOf(volume.serialNumber), QDir::cleanPath(stored), std::nullopt};
        // Only a folder of this computer, never a disk's stored form that happens to exist here.
        if (isAbsoluteMacPath(entry.folder) && volumeRootOf(entry.folder).isEmpty())
            entry.real = realFolderOf(entry.folder);
        folders.push_back(std::move(entry));
    }
    // Deepest first, so each goes straight into the outermost folder that holds it.
    std::stable_sort(folders.begin(), folders.end(),
        [](const StoredFolder &a, const StoredFolder &b) { return a.folder.size() > b.folder.size(); });
    int merged = 0;
    std::vector<qint64> gone;
    for (const StoredFolder &inner : folders) {
        // Points into folders, which no longer changes after the sort, so it stays valid across
        // the awaits below.
        const StoredFolder *outer = nullptr;
        for (const StoredFolder &candidate : folders) {
            if (candidate.volume.id == inner.volume.id
                || std::find(gone.begin(), gone.end(), candidate.volume.id) != gone.end() || !sameTree(candidate, inner))
                continue;
            // One folder twice: the volume that knows its disk stays, else the older one.
            if (!sameTree(inner, candidate)) {
                if (!outer || candidate.folder.size() < outer->folder.size())
                    outer = &candidate;
                continue;
            }
            const bool candidateKnowsDisk = !candidate.disk.isEmpty();
            const bool innerKnowsDisk = !inner.disk.isEmpty();
            // Gives the pair one survivor: of ids 3 and 7 with equal disk knowledge, 7 goes into
            // 3.
            if (candidateKnowsDisk > innerKnowsDisk
                || (candidateKnowsDisk == innerKnowsDisk && candidate.volume.id < inner.volume.id)) {
                if (!outer)
                    outer = &candidate;
            }
        }
        if (!outer)
            continue;
        const qint64 into = outer->volume.id;
        const qint64 from = inner.volume.id;
        const QString prefix = prefixBelow(*outer, inner);
        QCoro::Task<> merge = runInTransaction(database, [into, from, prefix](TransactionHandle &tx) -> QCoro::Task<> {
            std::vector<SqlVariable> ownerArgs;
            ownerArgs.push_back(SqlVariable::withInt(into));
            CustomSelect ownerSelect = customSelect(tx,
                QStringLiteral("SELECT device_id FROM copies WHERE volume_id = ? AND device_id != '' LIMIT 1"),
                std::move(ownerArgs));
            const std::optional<ResultRow> ownerRow = co_await selectFirstOrNull(std::move(ownerSelect));
            // Moved rows take the device_id already used by the outer volume's copies, or its id
            // as text when none has one.
            const QString owner
                = ownerRow ? readColumn<QString>(*ownerRow, QStringLiteral("device_id")) : QString::number(into);
            // A relative path gains the inner folder's place below the outer one; a path
            // stored whole stays as it is.
            const QString moved = QStringLiteral("CASE WHEN substr(%1, 1, 1) = '/' OR ? = '' THEN %1 "
                                                 "ELSE ? || '/' || %1 END");
            // Drops inner rows the outer volume already has for the same file and resulting path.
            // With prefix "2024", "a.jpg" becomes "2024/a.jpg". The prefix is bound twice because
            // the CASE expression holds two placeholders.
            co_await executeSql(tx,
                QStringLiteral("DELETE FROM copies WHERE volume_id = ? AND EXISTS (SELECT 1 FROM copies c2 "
                               "WHERE c2.volume_id = ? AND c2.file_id = copies.file_id AND c2.path = ")
                    + moved.arg(QStringLiteral("copies.path")) + QStringLiteral(")"),
                sqlArgs(from, into, prefix, prefix));
            // A row that would break a uniqueness rule is skipped and keeps the old volume id; the
            // next statement removes it.
            co_await executeSql(tx,
                QStringLiteral("UPDATE OR IGNORE copies SET volume_id = ?, device_id = ?, path = ")
                    + moved.arg(QStringLiteral("path")) + QStringLiteral(" WHERE volume_id = ?"),
                sqlArgs(into, owner, prefix, prefix, from));
            co_await executeSql(tx, QStringLiteral("DELETE FROM copies WHERE volume_id = ?"), sqlArgs(from));
            // Comes last, once no copy refers to this volume any more.
            co_await executeSql(tx, QStringLiteral("DELETE FROM volumes WHERE id = ?"), sqlArgs(from));
        });
        co_await std::move(merge);
        // Later rounds still see this volume in folders, so it must be barred from becoming a
        // target.
        gone.push_back(from);
        ++merged;
        if (logLine)
            logLine(QStringLiteral("[Volume] Volumi sovrapposti uniti: \"%1\" (%2) in \"%3\" (%4)")
                        .arg(inner.volume.label)
                        .arg(from)
                        .arg(outer->volume.label)
                        .arg(into));
    }
    // The number of volumes removed, zero when nothing overlapped.
    co_return merged;
}

} // namespace corvanta
