// The three duplicate searches. The copy searches read rows and pair them here, so a
// name holding any character still travels as one field of its own pair.
#include "search/duplicate_search.h"

#include <QMutex>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"

namespace corvanta {
namespace {

// The limit is inclusive: photos exactly 5000 ms apart still count as neighbours, 5001 ms apart do
// not.
constexpr qint64 kCloseShotWindowMs = 5000;
// Five rows sharing one time are still kept; the sixth makes closeRun() drop the whole run.
constexpr int kMostRowsAtOneTime = 5;

// The hook lives in a function-local static, so it is built on first use and the setter and the
// runner share one object.
std::function<void(const QString &)> &statementHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

// dir() of the catalogue: everything before the last "/", "" when none past the start.
std::string_view folderOf(std::string_view path)
{
    // "a/b/c.jpg" gives "a/b"; "c.jpg" and "/c.jpg" both give "". The result is a prefix of the
    // argument, so callers can store just its length beside the path.
    const size_t last = path.rfind('/');
    if (last == std::string_view::npos || last < 1)
        return {};
    return path.substr(0, last);
}

QString fromUtf8(std::string_view text)
{
    // The length is passed along because a view need not end in a NUL.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QHash<qint64, DuplicateVolume> readVolumes(SqliteConnection &db)
{
    QHash<qint64, DuplicateVolume> volumes;
    db.prepare(
          QStringLiteral("SELECT id, COALESCE(label, root_path, id) AS vol_name, scan_from, root_path FROM volumes"))
        ->visit({}, [&](const RowCursor &row) {
            DuplicateVolume volume;
            // When label and root path are both null, COALESCE yields the id as an integer, which
            // is formatted here: id 12 is named "12".
            volume.name = row.isInteger(1) ? QString::number(row.integer(1)) : fromUtf8(row.text(1));
            // A null column leaves the optional unset, which stays distinct from an empty text.
            if (!row.isNull(2))
                volume.scanFrom = fromUtf8(row.text(2));
            if (!row.isNull(3))
                volume.rootPath = fromUtf8(row.text(3));
            volumes.insert(row.integer(0), volume);
        });
    return volumes;
}

// A copy of the file being read; its path lies in the pass's path buffer.
struct LiveCopy {
    qint64 volumeId;
    qint64 copyId;
    // A position instead of a view, because appending the next path may reallocate the buffer and
    // leave earlier views dangling.
    size_t offset;
    size_t length;
    size_t folderLength;
};

// Together with std::equal_to<>, is_transparent lets find() take a string_view; without both, each
// lookup would have to build a std::string first.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using FolderCounts = std::unordered_map<std::string, qint64, ViewHash, std::equal_to<>>;

// Result order: volume name, then the larger groups first; the rest only makes the
// order repeatable.
void sortGroups(QList<StoredPairGroup> &groups, const QHash<qint64, DuplicateVolume> &volumes,
    const std::function<qint64(const StoredPairGroup &)> &tieBreak)
{
    std::stable_sort(groups.begin(), groups.end(), [&](const StoredPairGroup &x, const StoredPairGroup &y) {
        // Names and folders are compared as UTF-8 bytes, independent of locale. A volume id
        // missing from the map yields an empty name and so sorts to the front.
        const QByteArray nx = volumes.value(x.volumeId).name.toUtf8();
        const QByteArray ny = volumes.value(y.volumeId).name.toUtf8();
        if (nx != ny)
            return nx < ny;
        if (x.pairs.size() != y.pairs.size())
            return x.pairs.size() > y.pairs.size();
        if (x.volumeId != y.volumeId)
            return x.volumeId < y.volumeId;
        const QByteArray ax = x.folderA.toUtf8(), ay = y.folderA.toUtf8();
        if (ax != ay)
            return ax < ay;
        const QByteArray bx = x.folderB.toUtf8(), by = y.folderB.toUtf8();
        if (bx != by)
            return bx < by;
        return tieBreak(x) < tieBreak(y);
    });
}

} // namespace

void setDuplicateStatementHook(std::function<void(const QString &search)> hook)
{
    statementHook() = std::move(hook);
}

void runDuplicateStatementHook(const QString &search)
{
    // An empty std::function throws when called, so nothing runs until a hook has been set;
    // setting an empty one turns it off again.
    if (statementHook())
        statementHook()(search);
}

QString folderCountKey(qint64 volumeId, const QString &storedFolder)
{
    // The NUL ends the digits of the id, so volume 1 with folder "2/a" cannot collide with volume
    // 12 and folder "/a". Writers and readers of folderCounts must both build their keys here.
    return QString::number(volumeId) + QChar(0) + storedFolder;
}

ContentSearch searchContentDuplicates(SqliteConnection &db)
{
    runDuplicateStatementHook(QStringLiteral("content"));
    ContentSearch result;
    // Read before the copies, because the row visitor consults this map to decide whether a copy
    // may be paired.
    result.volumes = readVolumes(db);

    // Live copies per folder, per volume; looked up by view, so a row costs no allocation.
    QHash<qint64, std::shared_ptr<FolderCounts>> counts;
    // A one-entry cache of the last volume seen: consecutive rows on the same volume skip both
    // hash lookups. The pointer stays valid when counts grows, since the map it points to sits on
    // the heap behind a shared_ptr.
    qint64 countsVolume = -1;
    FolderCounts *volumeCounts = nullptr;
    bool knownVolume = false;
    // (volume, folder A, folder B) -> index into result.groups
    std::map<std::tuple<qint64, std::string, std::string>, qsizetype> groupIndex;

    // The copies of the file being read; paths kept in one buffer reused for every file.
    qint64 currentFile = -1;
    std::string pathBuffer;
    std::vector<LiveCopy> copies;

    // Prepared once and run again for each file that gets past the cheap checks in flush().
    const auto fileFacts
        = db.prepare(QStringLiteral("SELECT media_type, name, hash, COALESCE(size, 0) FROM files WHERE id = ?"));

    // Turns the collected copies of currentFile into pairs, then empties both buffers. Each early
    // return must clear them too, or the next file would be paired with leftovers of this one. The
    // checks run from cheap to costly: number of copies, a shared volume, and only then a query.
    auto flush = [&] {
        if (copies.size() < 2) {
            copies.clear();
            pathBuffer.clear();
            return;
        }
        // Copies on different volumes are never paired.
        std::stable_sort(
            copies.begin(), copies.end(), [](const LiveCopy &x, const LiveCopy &y) { return x.volumeId < y.volumeId; });
        bool sharesVolume = false;
        for (size_t i = 1; i < copies.size(); ++i)
            sharesVolume = sharesVolume || copies[i].volumeId == copies[i - 1].volumeId;
        if (!sharesVolume) {
            copies.clear();
            pathBuffer.clear();
            return;
        }
        // Only now is the file itself read: most files have no second copy on a volume.
        bool media = false;
        QString name, hash;
        qint64 size = 0;
        fileFacts->visit(sqlArgs(currentFile), [&](const RowCursor &row) {
            // Only media types 0 and 1 are paired. A null type, or a file id without a row, leaves
            // media false and the file is dropped.
            media = !row.isNull(0) && (row.integer(0) == 0 || row.integer(0) == 1);
            name = fromUtf8(row.text(1));
            hash = fromUtf8(row.text(2));
            size = row.integer(3);
        });
        if (!media) {
            copies.clear();
            pathBuffer.clear();
            return;
        }
        auto pathOf
            = [&pathBuffer](const LiveCopy &c) { return std::string_view(pathBuffer).substr(c.offset, c.length); };
        auto folderOfCopy = [&pathOf](const LiveCopy &c) { return pathOf(c).substr(0, c.folderLength); };
        // Each pair of copies on one volume is looked at once. Copies in folders A, B and C give
        // the pairs AB, AC and BC; two copies in A and one in B give two AB pairs and mark the
        // file for the same-folder search.
        for (size_t i = 0; i < copies.size(); ++i) {
            bool sameFolderSeen = false;
            for (size_t j = i + 1; j < copies.size() && copies[j].volumeId == copies[i].volumeId; ++j) {
                const std::string_view fi = folderOfCopy(copies[i]);
                const std::string_view fj = folderOfCopy(copies[j]);
                // Two copies in one folder are not paired here, only noted for
                // searchSameFolderDuplicates(). Rows repeating the very same path do not count as
                // two copies.
                if (fi == fj) {
                    if (pathOf(copies[i]) != pathOf(copies[j]))
                        sameFolderSeen = true;
                    continue;
                }
                // The smaller folder always becomes A, so a file found in "x" then "y" and another
                // found in "y" then "x" land in the same group, and copyIdA belongs to folderA
                // throughout.
                const LiveCopy &a = fi < fj ? copies[i] : copies[j];
                const LiveCopy &b = fi < fj ? copies[j] : copies[i];
                auto key = std::make_tuple(a.volumeId, std::string(folderOfCopy(a)), std::string(folderOfCopy(b)));
                auto found = groupIndex.find(key);
                if (found == groupIndex.end()) {
                    StoredPairGroup group;
                    group.volumeId = a.volumeId;
                    group.folderA = fromUtf8(folderOfCopy(a));
                    group.folderB = fromUtf8(folderOfCopy(b));
                    result.groups.append(group);
                    // The map keeps an index, not a pointer, because appending to result.groups
                    // can move the groups already there.
                    found = groupIndex.emplace(std::move(key), result.groups.size() - 1).first;
                }
                DuplicatePair pair;
                pair.copyIdA = a.copyId;
                pair.copyIdB = b.copyId;
                pair.name = name;
                pair.hash = hash;
                pair.size = size;
                result.groups[found->second].pairs.append(pair);
            }
            // Several copies in the same volume can raise the flag, yet the pair (file, volume) is
            // added once. Comparing with the last entry is enough, since files arrive grouped and
            // copies are sorted by volume.
            if (sameFolderSeen
                && (result.sameFolderCandidates.empty() || result.sameFolderCandidates.back().fileId != currentFile
                    || result.sameFolderCandidates.back().volumeId != copies[i].volumeId))
                result.sameFolderCandidates.push_back({currentFile, copies[i].volumeId});
        }
        copies.clear();
        pathBuffer.clear();
    };

    // ORDER BY file_id is essential: flush() runs whenever the id changes, so a file whose rows
    // were scattered would be split and its pairs lost.
    db.prepare(QStringLiteral("SELECT fc.file_id, fc.volume_id, fc.id, fc.path FROM copies fc "
                              "WHERE fc.path != '' AND fc.status IN (0,1) AND fc.volume_id IS NOT NULL "
                              "ORDER BY fc.file_id"))
        ->visit({}, [&](const RowCursor &row) {
            const qint64 fileId = row.integer(0);
            const qint64 volumeId = row.integer(1);
            const std::string_view path = row.text(3);
            const std::string_view folder = folderOf(path);

            // The null check covers the first row, whose volume id could otherwise equal the
            // starting value of countsVolume.
            if (volumeId != countsVolume || !volumeCounts) {
                std::shared_ptr<FolderCounts> &slot = counts[volumeId];
                if (!slot)
                    slot = std::make_shared<FolderCounts>();
                volumeCounts = slot.get();
                countsVolume = volumeId;
                knownVolume = result.volumes.contains(volumeId);
            }
            // Counting happens before any filter on volume or media type, so a folder's count
            // covers all the rows this statement returns, not just photos and videos that have
            // duplicates.
            const auto counted = volumeCounts->find(folder);
            if (counted != volumeCounts->end())
                ++counted->second;
            else
                volumeCounts->emplace(std::string(folder), 1);

            if (fileId != currentFile) {
                // The previous file must be flushed before its id is replaced and before the new
                // path is appended, because flush() reads currentFile and the shared buffer. On
                // the first row there are no copies yet and it does nothing.
                flush();
                currentFile = fileId;
            }
            if (knownVolume) {
                // The offset is the buffer's size before the append: with 10 bytes stored, a
                // 7-byte path gets offset 10 and the next one 17. Swapping these two lines would
                // point past the path.
                copies.push_back({volumeId, row.integer(2), pathBuffer.size(), path.size(), folder.size()});
                pathBuffer.append(path);
            }
        });
    // No later row follows the last file to trigger its flush.
    flush();

    for (auto volume = counts.constBegin(); volume != counts.constEnd(); ++volume) {
        for (const auto &[folder, count] : *volume.value())
            result.folderCounts.insert(folderCountKey(volume.key(), fromUtf8(folder)), count);
    }
    // A group is already set apart by its volume and two folders, so the tie-break has nothing to
    // add.
    sortGroups(result.groups, result.volumes, [](const StoredPairGroup &) { return qint64(0); });
    return result;
}

QList<StoredPairGroup> searchSameFolderDuplicates(SqliteConnection &db,
    const std::vector<SameFolderCandidate> &candidates, const QHash<qint64, DuplicateVolume> &volumes)
{
    runDuplicateStatementHook(QStringLiteral("same-folder"));
    QList<StoredPairGroup> groups;
    std::vector<qint64> groupFiles;
    struct Copy {
        qint64 id;
        std::string path;
        size_t folderLength;
    };
    struct FileCopies {
        QString name, hash;
        qint64 size = 0;
        std::vector<Copy> copies;
    };
    // One statement for every candidate file: the ids travel as one bound JSON array.
    std::map<std::pair<qint64, qint64>, FileCopies> byFile;
    QByteArray ids("[");
    std::set<qint64> seen;
    for (const SameFolderCandidate &candidate : candidates) {
        // Indexing creates an empty entry, which marks the (file, volume) pairs the row visitor
        // may fill.
        byFile[{candidate.fileId, candidate.volumeId}];
        // A file can be a candidate on several volumes, but a repeated id would make the join
        // return its copies twice. Candidates (7,1), (7,2) and (9,1) give "[7,9]"; no candidates
        // give "[]", which yields no rows.
        if (seen.insert(candidate.fileId).second) {
            if (ids.size() > 1)
                ids.append(',');
            ids.append(QByteArray::number(candidate.fileId));
        }
    }
    ids.append(']');
    db.prepare(QStringLiteral("SELECT fc.file_id, fc.volume_id, fc.id, fc.path, mf.name, mf.hash, COALESCE(mf.size, 0) "
                              "FROM json_each(?) j JOIN copies fc ON fc.file_id = j.value "
                              "JOIN files mf ON mf.id = fc.file_id JOIN volumes v ON v.id = fc.volume_id "
                              "WHERE fc.path != '' AND fc.status IN (0,1) AND mf.media_type IN (0,1)"))
        ->visit(sqlArgs(QString::fromLatin1(ids)), [&](const RowCursor &row) {
            // The statement selects by file only, so copies on volumes where the file is no
            // candidate also arrive and are skipped here.
            const auto found = byFile.find({row.integer(0), row.integer(1)});
            if (found == byFile.end())
                return;
            const std::string_view path = row.text(3);
            found->second.copies.push_back({row.integer(2), std::string(path), folderOf(path).size()});
            found->second.name = fromUtf8(row.text(4));
            found->second.hash = fromUtf8(row.text(5));
            found->second.size = row.integer(6);
        });
    // Each (file, volume) is expected once, as searchContentDuplicates() delivers them; a repeated
    // entry would repeat its groups.
    for (const SameFolderCandidate &candidate : candidates) {
        FileCopies &file = byFile[{candidate.fileId, candidate.volumeId}];
        std::vector<Copy> &copies = file.copies;
        const QString &name = file.name;
        const QString &hash = file.hash;
        const qint64 size = file.size;
        // Ordered by path (bytes), so copy A of a pair is the one with the smaller path.
        std::stable_sort(copies.begin(), copies.end(), [](const Copy &x, const Copy &y) {
            return std::string_view(x.path).substr(0, x.folderLength)
                < std::string_view(y.path).substr(0, y.folderLength)
                || (std::string_view(x.path).substr(0, x.folderLength)
                        == std::string_view(y.path).substr(0, y.folderLength)
                    && x.path < y.path);
        });
        // Each turn handles one stretch [start, end) of copies in the same folder, then jumps to
        // its end.
        for (size_t start = 0; start < copies.size();) {
            const std::string_view folder = std::string_view(copies[start].path).substr(0, copies[start].folderLength);
            size_t end = start + 1;
            while (
                end < copies.size() && std::string_view(copies[end].path).substr(0, copies[end].folderLength) == folder)
                ++end;
            StoredPairGroup group;
            group.volumeId = candidate.volumeId;
            group.folderA = fromUtf8(folder);
            group.folderB = group.folderA;
            // Every two different paths form a pair, so three copies give 3 pairs and four give 6.
            // Rows with equal paths are skipped, and a folder left without pairs adds no group.
            for (size_t i = start; i < end; ++i) {
                for (size_t j = i + 1; j < end; ++j) {
                    if (copies[i].path == copies[j].path)
                        continue;
                    DuplicatePair pair;
                    pair.copyIdA = copies[i].id;
                    pair.copyIdB = copies[j].id;
                    pair.name = name;
                    pair.hash = hash;
                    pair.size = size;
                    pair.pathA = QString::fromStdString(copies[i].path);
                    pair.pathB = QString::fromStdString(copies[j].path);
                    group.pairs.append(pair);
                }
            }
            if (!group.pairs.isEmpty()) {
                groups.append(group);
                // groupFiles grows in step with groups, so the same index names a group and its
                // file.
                groupFiles.push_back(candidate.fileId);
            }
            start = end;
        }
    }
    // The file id only orders groups of equal volume, folder and size.
    QList<std::pair<StoredPairGroup, qint64>> tagged;
    for (qsizetype i = 0; i < groups.size(); ++i)
        tagged.append({groups[i], groupFiles[size_t(i)]});
    QList<StoredPairGroup> sorted;
    // The order matches sortGroups() up to folder A, but the last key is the file id, which
    // StoredPairGroup does not carry. That is why the groups are sorted as tagged pairs.
    std::stable_sort(tagged.begin(), tagged.end(), [&](const auto &x, const auto &y) {
        const QByteArray nx = volumes.value(x.first.volumeId).name.toUtf8();
        const QByteArray ny = volumes.value(y.first.volumeId).name.toUtf8();
        if (nx != ny)
            return nx < ny;
        if (x.first.pairs.size() != y.first.pairs.size())
            return x.first.pairs.size() > y.first.pairs.size();
        return std::make_tuple(x.first.volumeId, x.first.folderA.toUtf8(), x.second)
            < std::make_tuple(y.first.volumeId, y.first.folderA.toUtf8(), y.second);
    });
    for (const auto &entry : tagged)
        sorted.append(entry.first);
    return sorted;
}

QString absoluteStartOf(const DuplicateVolume &volume, qint64 volumeId, const VolumeRootMap &volumeRoots)
{
    // A one-character path is resolved and that character cut off again, leaving the prefix:
    // "/mnt/d/photos/x" becomes "/mnt/d/photos/". This relies on absoluteCopyPath() putting the
    // stored path last.
    const QString probe
        = absoluteCopyPath(QStringLiteral("x"), volume.scanFrom, volume.rootPath, volumeId, volumeRoots);
    return probe.left(probe.size() - 1);
}

FolderPairGroup toFolderPairGroup(const StoredPairGroup &stored, const DuplicateVolume &volume,
    const QHash<QString, qint64> &folderCounts, bool withCounts, const VolumeRootMap &volumeRoots)
{
    return toFolderPairGroup(
        stored, volume.name, absoluteStartOf(volume, stored.volumeId, volumeRoots), folderCounts, withCounts);
}

FolderPairGroup toFolderPairGroup(const StoredPairGroup &stored, const QString &volumeName,
    const QString &absoluteStart, const QHash<QString, qint64> &folderCounts, bool withCounts)
{
    auto absolute = [&absoluteStart](const QString &relative) -> QString {
        // An empty folder stays empty and does not become the volume's start. Otherwise one
        // leading slash is dropped, since the start already ends in one: "/mnt/d/" and "/a/b" give
        // "/mnt/d/a/b".
        if (relative.isEmpty())
            return {};
        return absoluteStart + (relative.startsWith(QLatin1Char('/')) ? relative.mid(1) : relative);
    };
    FolderPairGroup group;
    group.volumeName = volumeName;
    group.folderA = absolute(stored.folderA);
    group.folderB = absolute(stored.folderB);
    group.pairCount = stored.pairs.size();
    group.pairs = stored.pairs;
    for (DuplicatePair &pair : group.pairs) {
        // Only pairs from the same-folder search carry paths; those of the content search have
        // none and stay that way.
        if (!pair.pathA.isEmpty())
            pair.pathA = absolute(pair.pathA);
        if (!pair.pathB.isEmpty())
            pair.pathB = absolute(pair.pathB);
    }
    if (withCounts) {
        // The lookup needs the folder as stored, since the absolute form was never a key.
        group.folderAFileCount = folderCounts.value(folderCountKey(stored.volumeId, stored.folderA), -1);
        group.folderBFileCount = folderCounts.value(folderCountKey(stored.volumeId, stored.folderB), -1);
    }
    return group;
}

QList<FolderPairGroup> toFolderPairGroups(const QList<StoredPairGroup> &stored,
    const QHash<qint64, DuplicateVolume> &volumes, const QHash<QString, qint64> &folderCounts, bool withCounts,
    const VolumeRootMap &volumeRoots)
{
    QHash<qint64, QString> starts;
    QList<FolderPairGroup> out;
    out.reserve(stored.size());
    for (const StoredPairGroup &group : stored) {
        // With 200 groups on two volumes, absoluteStartOf() runs twice. The iterator is used
        // before the next insert, which could invalidate it.
        auto start = starts.constFind(group.volumeId);
        if (start == starts.constEnd())
            start = starts.insert(
                group.volumeId, absoluteStartOf(volumes.value(group.volumeId), group.volumeId, volumeRoots));
        out.append(toFolderPairGroup(group, volumes.value(group.volumeId).name, *start, folderCounts, withCounts));
    }
    return out;
}

// ---- close shots ----

void CloseShotWalk::add(CloseShotRow row)
{
    // A run is a stretch of rows with one createdAt. Rows must come in ascending time, or equal
    // times would be split over several runs and the distances below would be wrong.
    if (!m_run.empty() && m_run.back().createdAt != row.createdAt)
        closeRun();
    m_run.push_back(std::move(row));
}

void CloseShotWalk::settlePending(std::optional<qint64> nextTime)
{
    if (m_pending.empty())
        return;
    const qint64 time = m_pending.front().createdAt;
    // The pending run is kept if its own size or the run before it already decided so, or if the
    // next kept run is close enough. Without a next time only the earlier decision counts, and an
    // undecided run is dropped.
    if (m_pendingDecided || (nextTime && *nextTime - time <= kCloseShotWindowMs)) {
        for (CloseShotRow &row : m_pending)
            m_out.append(std::move(row));
    }
    m_pending.clear();
}

void CloseShotWalk::closeRun()
{
    if (m_run.empty())
        return;
    // A time carried by too many rows (a camera's reset clock, an import's stamp) is
    // no neighbour of anything.
    if (m_run.size() > size_t(kMostRowsAtOneTime)) {
        // Returning before settlePending() leaves the pending run and m_lastKeptTime untouched, so
        // the runs on either side are measured against each other. With one row at 1000, six at
        // 2000 and one at 3000, the first and last are 2000 ms apart and both are candidates.
        m_run.clear();
        return;
    }
    const qint64 time = m_run.front().createdAt;
    // For times 1000, 4000 and 20000: closing 4000 emits 1000 and marks 4000 as decided; closing
    // 20000 emits 4000; 20000 lies 16000 ms from its neighbour and finish() drops it.
    settlePending(time);
    // Two rows at one time are neighbours at distance 0. The distance must be taken before
    // m_lastKeptTime is overwritten below.
    m_pendingDecided = m_run.size() >= 2 || (m_lastKeptTime && time - *m_lastKeptTime <= kCloseShotWindowMs);
    m_lastKeptTime = time;
    // settlePending() has emptied m_pending, so the swap hands its storage to m_run for reuse.
    m_pending.swap(m_run);
    m_run.clear();
}

QList<CloseShotRow> CloseShotWalk::finish()
{
    // The last run has to become pending before it can be settled, so the order of these two calls
    // matters.
    closeRun();
    settlePending(std::nullopt);
    return std::move(m_out);
}

void selectCloseShotCandidates(SqliteConnection &db, const std::function<void(CloseShotRow)> &visitor)
{
    // Each photo is represented by its copy with the lowest id among those with a path, whatever
    // that copy's status. The LEFT JOIN keeps photos whose copy has no volume row, and the
    // ascending order is what CloseShotWalk requires. dir() is not built into SQLite, so the
    // connection has to provide it.
    const auto statement = db.prepare(QStringLiteral(
        "SELECT mf.id AS mf_id, mf.hash, mf.name, mf.size, mf.created_at, fc.id AS fc_id, fc.path, dir(fc.path) AS "
        "folder, "
        "fc.volume_id AS vol_id, v.scan_from, v.root_path FROM files mf JOIN ( SELECT file_id, MIN(id) AS min_fc_id "
        "FROM copies WHERE path IS NOT NULL AND path != '' GROUP BY file_id ) best_fc ON best_fc.file_id = mf.id "
        "JOIN copies fc ON fc.id = best_fc.min_fc_id LEFT JOIN volumes v ON v.id = fc.volume_id "
        "WHERE mf.media_type = 0 AND mf.created_at IS NOT NULL ORDER BY mf.created_at ASC"));
    statement->visit({}, [&](const RowCursor &row) {
        CloseShotRow out;
        out.fileId = row.integer(0);
        out.hash = fromUtf8(row.text(1));
        out.name = fromUtf8(row.text(2));
        out.size = row.isNull(3) ? 0 : row.integer(3);
        out.createdAt = row.integer(4);
        out.copyId = row.integer(5);
        out.path = fromUtf8(row.text(6));
        out.folder = fromUtf8(row.text(7));
        if (!row.isNull(8))
            out.volumeId = row.integer(8);
        if (!row.isNull(9))
            out.scanFrom = fromUtf8(row.text(9));
        if (!row.isNull(10))
            out.rootPath = fromUtf8(row.text(10));
        visitor(std::move(out));
    });
}

QList<CloseShotRow> findCloseShots(const QString &catalogueFile)
{
    runDuplicateStatementHook(QStringLiteral("close-shots"));
    // Its own read-only connection: the walk never waits behind the catalogue worker.
    const std::unique_ptr<SqliteConnection> db = openReadOnlyCatalogue(catalogueFile);
    CloseShotWalk walk;
    // Rows go straight into the walk, which holds at most the current and the pending run besides
    // its results, so the full list of photos is never in memory.
    selectCloseShotCandidates(*db, [&](CloseShotRow row) { walk.add(std::move(row)); });
    return walk.finish();
}

QCoro::Task<QList<CloseShotRow>> findDuplicatesByTime(std::optional<QString> catalogueFile, QString *error)
{
    // Without a catalogue the list is empty and error stays untouched, as it does after a
    // successful search.
    if (!catalogueFile) {
        log(QStringLiteral("[findDuplicatesByTime] _dbFilePath null — DB non ancora aperto"));
        co_return QList<CloseShotRow>();
    }
    const QString file = *catalogueFile;
    // The path is captured by value, so the worker thread does not depend on this coroutine's
    // frame.
    QFuture<QList<CloseShotRow>> running = QtConcurrent::run([file] { return findCloseShots(file); });
    try {
        // An exception from the worker is rethrown at this co_await and handled below; types not
        // derived from std::exception pass on to the caller. As error is written after the
        // suspension, its target must live until the task ends.
        QList<CloseShotRow> rows = co_await running;
        co_return rows;
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        log(QStringLiteral("[findDuplicatesByTime] Errore isolate: ") + text);
        if (error)
            *error = text;
    }
    co_return QList<CloseShotRow>();
}

CloseShotPhoto closeShotFromRow(const CloseShotRow &row, const CopyPathResolver &resolve)
{
    CloseShotPhoto photo;
    photo.fileId = row.fileId;
    photo.copyId = row.copyId;
    photo.hash = row.hash;
    photo.name = row.name;
    // Without a resolver the path stays as stored. The folder below is passed on as stored in
    // either case.
    photo.path = resolve ? resolve(row.path, row.scanFrom, row.rootPath, row.volumeId) : row.path;
    photo.folder = row.folder;
    photo.size = row.size;
    photo.capturedAt = row.createdAt;
    return photo;
}

} // namespace corvanta
