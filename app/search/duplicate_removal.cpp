// The removal of the review's choices. A copy reaches the Trash only through the
// deletion guard: the volume's own disk, inside its scan folder, the bytes of the
// fingerprint. Everything else stays where it is, rows included.
#include "search/duplicate_removal.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <exception>

#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "map/thumbnail_paths.h"
#include "platform/clock.h"
#include "safety/verified_copy.h"
#include "search/duplicates_review.h"

namespace corvanta {
namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return text("errore sconosciuto");
}

QString logTime(const QDateTime &when)
{
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

bool existsAt(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

std::vector<SqlVariable> intVariable(qint64 value)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withInt(value));
    return out;
}

std::vector<SqlVariable> textVariable(const QString &value)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withString(value));
    return out;
}

// One copy row as the guard needs it.
struct CopyRow {
    QString path;
    std::optional<qint64> volumeId;
    QString device;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<QString> serialNumber;
};

QCoro::Task<std::optional<CopyRow>> readCopy(std::shared_ptr<const SqlExecutor> db, qint64 rowid)
{
    QCoro::Task<std::optional<ResultRow>> reading = selectFirstOrNull(customSelect(*db,
        QStringLiteral("SELECT fc.path, fc.volume_id, fc.device_id, v.scan_from, v.root_path, v.serial_number "
                       "FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id WHERE fc.rowid = ?"),
        intVariable(rowid)));
    const std::optional<ResultRow> row = co_await std::move(reading);
    if (!row)
        co_return std::nullopt;
    CopyRow copy;
    copy.path = readOptionalColumn<QString>(*row, u"path").value_or(QString());
    copy.volumeId = readOptionalColumn<qint64>(*row, u"volume_id");
    copy.device = readOptionalColumn<QString>(*row, u"device_id").value_or(QString());
    copy.scanFrom = readOptionalColumn<QString>(*row, u"scan_from");
    copy.rootPath = readOptionalColumn<QString>(*row, u"root_path");
    copy.serialNumber = readOptionalColumn<QString>(*row, u"serial_number");
    co_return copy;
}

QString absolutePathOf(const CopyRow &copy, const VolumeRootMap &roots)
{
    if (!copy.volumeId)
        return copy.path;
    return absoluteCopyPath(copy.path, copy.scanFrom, copy.rootPath, copy.volumeId, roots);
}

enum class Outcome {
    NoRow,
    Trashed,
    AlreadyAbsent,
    Skipped,
    NotMoved,
    Failed
};

struct Verdict {
    Outcome outcome = Outcome::NoRow;
    QString path;
};

// The counters and sets of one run.
struct RemovalRun {
    std::shared_ptr<DuplicatesRemovalTarget> target;
    DuplicatesFindings findings;
    std::shared_ptr<const SqlExecutor> db;
    DiskCheck disks;
    qint64 removed = 0;
    qint64 alreadyAbsent = 0;
    qint64 skipped = 0;
    qint64 errors = 0;
    qint64 notMoved = 0;

    RemovalRun(std::shared_ptr<DuplicatesRemovalTarget> t, DuplicatesFindings f, VolumeRootMap roots)
        : target(std::move(t))
        , findings(std::move(f))
        , db(findings.database)
        , disks(std::move(roots))
    { }
    bool shown() const { return target->isShown(); }
    void done()
    {
        if (shown())
            target->advanceRemovalDone();
    }
};

void logNotMoved(const QString &reason, const QString &path)
{
    log(text("[Doppioni][Cestino] non spostato (") + reason + text("): ") + path);
}

// Decides about one copy and moves it to the Trash when it is verified; rows untouched.
QCoro::Task<Verdict> giveUpCopy(RemovalRun &run, qint64 rowid, QString hash)
{
    Verdict verdict;
    QCoro::Task<std::optional<CopyRow>> reading = readCopy(run.db, rowid);
    const std::optional<CopyRow> copy = co_await std::move(reading);
    if (!copy)
        co_return verdict;
    verdict.path = absolutePathOf(*copy, run.disks.volumeRoots());
    if (copy->path.isEmpty()) {
        verdict.outcome = Outcome::AlreadyAbsent;
        co_return verdict;
    }
    // A phone's copy kept outside every volume: its path is the phone's choice.
    if (!copy->volumeId && copy->device != QLatin1String("pc_local")) {
        logNotMoved(text("copia del dispositivo"), verdict.path);
        verdict.outcome = Outcome::NotMoved;
        co_return verdict;
    }
    StoredCopy stored;
    stored.hash = hash;
    stored.path = copy->path;
    stored.volumeId = copy->volumeId;
    stored.scanFrom = copy->scanFrom;
    stored.rootPath = copy->rootPath;
    stored.serialNumber = copy->serialNumber;
    QCoro::Task<CopyVerdict> checking = verifiedCopyPath(std::move(stored), run.disks);
    const CopyVerdict check = co_await std::move(checking);
    if (!check.path.isEmpty())
        verdict.path = check.path;
    switch (check.check) {
    case CopyCheck::NotConnected:
        verdict.outcome = Outcome::Skipped;
        co_return verdict;
    case CopyCheck::OtherDisk:
        logNotMoved(copyRefusalReason(check.check), verdict.path);
        verdict.outcome = Outcome::Skipped;
        co_return verdict;
    case CopyCheck::NoFile:
        // Nothing at the place is proof of absence only on the volume's own disk.
        verdict.outcome = check.diskVerified ? Outcome::AlreadyAbsent : Outcome::Skipped;
        co_return verdict;
    case CopyCheck::OutsideFolder:
    case CopyCheck::OtherContent:
        logNotMoved(copyRefusalReason(check.check), verdict.path);
        verdict.outcome = Outcome::NotMoved;
        co_return verdict;
    case CopyCheck::Verified:
        break;
    }
    if (run.findings.services.moveToTrash) {
        QCoro::Task<bool> moving = run.findings.services.moveToTrash(verdict.path);
        co_await std::move(moving);
    }
    verdict.outcome = existsAt(verdict.path) ? Outcome::Failed : Outcome::Trashed;
    co_return verdict;
}

// Counts a verdict whose rows went; the others count where they belong.
void countRemoved(RemovalRun &run, Outcome outcome)
{
    ++run.removed;
    if (outcome == Outcome::AlreadyAbsent)
        ++run.alreadyAbsent;
}

void countKept(RemovalRun &run, Outcome outcome)
{
    if (outcome == Outcome::Skipped)
        ++run.skipped;
    else if (outcome == Outcome::NotMoved)
        ++run.notMoved;
    else if (outcome == Outcome::Failed)
        ++run.errors;
}

void logCopyError(RemovalRun &run, const QString &path, const std::exception_ptr &error)
{
    log(text("[Doppioni][Cestino] errore ") + path + text(": ") + errorText(error));
    ++run.errors;
}

// The copies of one pair given up, in order; true when one was left for its disk.
QCoro::Task<bool> trashCopiesByRowid(RemovalRun &run, QList<qint64> rowids, QString name, QString hash)
{
    bool keptForDisk = false;
    for (const qint64 rowid : rowids) {
        if (run.shown())
            run.target->setRemovalCurrentName(name);
        Verdict verdict;
        try {
            QCoro::Task<Verdict> giving = giveUpCopy(run, rowid, hash);
            verdict = co_await std::move(giving);
            if (verdict.outcome == Outcome::Trashed || verdict.outcome == Outcome::AlreadyAbsent) {
                QCoro::Task<> deleting
                    = executeSql(*run.db, QStringLiteral("DELETE FROM copies WHERE rowid = ?"), sqlArgs(rowid));
                co_await std::move(deleting);
                countRemoved(run, verdict.outcome);
            } else {
                countKept(run, verdict.outcome);
                if (verdict.outcome == Outcome::Skipped)
                    keptForDisk = true;
            }
        } catch (...) {
            logCopyError(run, verdict.path, std::current_exception());
        }
        run.done();
    }
    co_return keptForDisk;
}

std::optional<std::pair<dev_t, ino_t>> physicalFileOf(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return std::make_pair(info.st_dev, info.st_ino);
}

QCoro::Task<std::optional<std::pair<dev_t, ino_t>>> physicalFileOfRow(
    std::shared_ptr<const SqlExecutor> db, VolumeRootMap roots, qint64 rowid)
{
    QCoro::Task<std::optional<CopyRow>> reading = readCopy(db, rowid);
    const std::optional<CopyRow> copy = co_await std::move(reading);
    if (!copy)
        co_return std::nullopt;
    co_return physicalFileOf(absolutePathOf(*copy, roots));
}

QString sameFileLine(const QString &name)
{
    return text("[Doppioni] saltata ") + name
        + text(": stesso file fisico raggiunto da due path (symlink/junction) — nessun doppione reale da eliminare");
}

QStringList summaryLinesOf(const RemovalRun &run)
{
    QStringList lines;
    const qint64 trashed = run.removed - run.alreadyAbsent;
    if (trashed > 0)
        lines << QString::number(trashed).prepend(text("✓ ")) + text(" file nel Cestino");
    if (run.alreadyAbsent > 0)
        lines << QString::number(run.alreadyAbsent).prepend(text("✓ ")) + text(" rimossi dall'app (file già assenti)");
    if (run.skipped > 0)
        lines << QString::number(run.skipped).prepend(text("⏸ "))
                + text(" saltati (disco non collegato — ricollegalo e riprova)");
    if (run.errors > 0)
        lines << QString::number(run.errors).prepend(text("⚠ ")) + text(" errori (file in uso)");
    if (run.notMoved > 0)
        lines << QString::number(run.notMoved).prepend(text("⚠ "))
                + text(" non spostati (contenuto non verificato — vedi log)");
    return lines;
}

QCoro::Task<QStringList> fileTags(std::shared_ptr<const SqlExecutor> db, QString hash)
{
    QCoro::Task<std::vector<ResultRow>> reading = selectRows(customSelect(*db,
        QStringLiteral(
            "SELECT t.tag AS tag FROM tags t JOIN files f ON f.id = t.file_id WHERE f.hash = ? ORDER BY t.rowid"),
        textVariable(hash)));
    const std::vector<ResultRow> rows = co_await std::move(reading);
    QStringList tags;
    for (const ResultRow &row : rows) {
        const QString tag = tagOfRow(row);
        if (!tag.isEmpty())
            tags << tag;
    }
    co_return tags;
}

QCoro::Task<QString> fileDescription(std::shared_ptr<const SqlExecutor> db, QString hash)
{
    QCoro::Task<std::optional<ResultRow>> reading = selectFirstOrNull(
        customSelect(*db, QStringLiteral("SELECT description FROM files WHERE hash = ?"), textVariable(hash)));
    const std::optional<ResultRow> row = co_await std::move(reading);
    if (!row)
        co_return QString();
    co_return readOptionalColumn<QString>(*row, u"description").value_or(QString()).trimmed();
}

} // namespace

QCoro::Task<> trashChosenDuplicates(std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings)
{
    // Lists, decisions and marks as they stand now; the review may change while this runs.
    const QList<FolderPairGroup> contentGroups = target->contentGroups();
    const QList<FolderPairGroup> sameFolderGroups = target->sameFolderGroups();
    const QList<CloseShotPhoto> closeShots = target->closeShots();
    const QMap<QString, QString> decisions = target->decisions();
    QList<int> marks = target->markedCloseShots().values();
    std::sort(marks.begin(), marks.end());
    const qint64 count = target->countFilesToTrash();

    const VolumeRootMap roots = findings.volumeRoots ? findings.volumeRoots() : VolumeRootMap();
    RemovalRun run(target, std::move(findings), roots);
    RemovalResult result;

    const QDateTime start = clock().localNow();
    const qint64 startMs = clock().monotonicMs();
    log(text("[Doppioni][Cestino] avvio: ") + QString::number(count) + text(" file da spostare, inizio ")
        + logTime(start));
    target->beginRemovalProgress(count);

    auto choiceOf = [&decisions](const QString &key) { return decisions.value(key, pairChoice::both); };
    auto givenUp = [](const QString &choice, const DuplicatePair &pair) {
        if (choice == pairChoice::a)
            return QList<qint64>{pair.copyIdB};
        if (choice == pairChoice::b)
            return QList<qint64>{pair.copyIdA};
        return QList<qint64>{pair.copyIdA, pair.copyIdB};
    };

    try {
        for (const FolderPairGroup &group : contentGroups) {
            const QString key = decisionKeyOfGroup(group);
            const QString choice = choiceOf(key);
            if (choice == pairChoice::both)
                continue;
            bool keptForDisk = false;
            for (const DuplicatePair &pair : group.pairs) {
                if (choice != pairChoice::neither) {
                    QCoro::Task<bool> same = isSamePhysicalFile(run.db, roots, pair.copyIdA, pair.copyIdB);
                    const bool oneFile = co_await std::move(same);
                    if (oneFile) {
                        log(sameFileLine(pair.name));
                        continue;
                    }
                }
                QCoro::Task<bool> trashing = trashCopiesByRowid(run, givenUp(choice, pair), pair.name, pair.hash);
                const bool kept = co_await std::move(trashing);
                if (kept)
                    keptForDisk = true;
            }
            if (!keptForDisk)
                result.finishedGroupKeys.insert(key);
        }

        for (const FolderPairGroup &group : sameFolderGroups) {
            FolderPairGroup remaining = group;
            remaining.pairs.clear();
            for (const DuplicatePair &pair : group.pairs) {
                const QString key = decisionKeyOfPair(group, pair);
                const QString choice = choiceOf(key);
                if (choice == pairChoice::both) {
                    remaining.pairs.append(pair);
                    continue;
                }
                if (choice != pairChoice::neither) {
                    QCoro::Task<bool> same = isSamePhysicalFile(run.db, roots, pair.copyIdA, pair.copyIdB);
                    const bool oneFile = co_await std::move(same);
                    if (oneFile) {
                        log(sameFileLine(pair.name));
                        result.finishedPairKeys.insert(key);
                        continue;
                    }
                }
                QCoro::Task<bool> trashing = trashCopiesByRowid(run, givenUp(choice, pair), pair.name, pair.hash);
                const bool kept = co_await std::move(trashing);
                if (kept)
                    remaining.pairs.append(pair);
                else
                    result.finishedPairKeys.insert(key);
            }
            if (!remaining.pairs.isEmpty()) {
                remaining.pairCount = remaining.pairs.size();
                remaining.folderAFileCount = -1;
                remaining.folderBFileCount = -1;
                result.remainingSameFolderGroups.append(remaining);
            }
        }

        for (const int index : marks) {
            if (index < 0 || index >= closeShots.size())
                continue;
            const CloseShotPhoto &photo = closeShots[index];
            if (run.shown())
                run.target->setRemovalCurrentName(photo.name);
            Verdict verdict;
            try {
                // Re-read by its copy id with the roots of now: the photo's path is from the search.
                QCoro::Task<Verdict> giving = giveUpCopy(run, photo.copyId, photo.hash);
                verdict = co_await std::move(giving);
                if (verdict.outcome == Outcome::Trashed || verdict.outcome == Outcome::AlreadyAbsent) {
                    QCoro::Task<> deleting = deleteCopyRecord(run.db, photo.copyId, verdict.path, photo.fileId);
                    co_await std::move(deleting);
                    countRemoved(run, verdict.outcome);
                    result.trashedCloseShotIndices.append(index);
                } else {
                    countKept(run, verdict.outcome);
                }
            } catch (...) {
                logCopyError(run, verdict.path.isEmpty() ? photo.path : verdict.path, std::current_exception());
            }
            run.done();
        }
    } catch (...) {
        log(text("[Doppioni][Cestino] errore : ") + errorText(std::current_exception()));
        ++run.errors;
    }

    const QDateTime end = clock().localNow();
    const qint64 seconds = (clock().monotonicMs() - startMs) / 1000;
    log(text("[Doppioni][Cestino] fine: ") + QString::number(run.removed - run.alreadyAbsent) + text(" nel Cestino, ")
        + QString::number(run.alreadyAbsent) + text(" già assenti, ") + QString::number(run.skipped)
        + text(" saltati (disco non collegato), ") + QString::number(run.errors) + text(" errori — inizio ")
        + logTime(start) + text(", fine ") + logTime(end) + text(", durata ") + QString::number(seconds) + text("s"));

    if (!target->isShown())
        co_return;
    result.summaryLines = summaryLinesOf(run);
    target->applyRemovalResult(result);
    if (run.findings.onChanged) {
        QCoro::Task<> changed = run.findings.onChanged();
        co_await std::move(changed);
    }
}

QCoro::Task<bool> isSamePhysicalFile(
    std::shared_ptr<const SqlExecutor> db, VolumeRootMap volumeRoots, qint64 copyA, qint64 copyB)
{
    QCoro::Task<std::optional<std::pair<dev_t, ino_t>>> readingA = physicalFileOfRow(db, volumeRoots, copyA);
    const auto a = co_await std::move(readingA);
    if (!a)
        co_return false;
    QCoro::Task<std::optional<std::pair<dev_t, ino_t>>> readingB = physicalFileOfRow(db, volumeRoots, copyB);
    const auto b = co_await std::move(readingB);
    co_return b &&*a == *b;
}

QCoro::Task<> deleteCopyRecord(std::shared_ptr<const SqlExecutor> db, qint64 copyId, QString, qint64 fileId)
{
    // One transaction: the file row never outlives or loses its last copy half-way.
    QCoro::Task<> deleting = runBulkTransaction<void>(*db, [copyId, fileId](SqliteConnection &c) {
        c.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), sqlArgs(copyId));
        const std::vector<ResultRow> rows
            = c.select(QStringLiteral("SELECT COUNT(*) as cnt FROM copies WHERE file_id = ?"), sqlArgs(fileId));
        const qint64 left = rows.empty() ? 0 : readOptionalColumn<qint64>(rows.front(), u"cnt").value_or(0);
        if (left == 0) {
            c.execute(QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(fileId));
            c.execute(QStringLiteral("DELETE FROM files WHERE id = ?"), sqlArgs(fileId));
        }
    });
    co_await std::move(deleting);
}

QCoro::Task<> loadCompareDetails(
    std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings, QString hash, int index)
{
    const qint64 generation = target->removalGeneration();
    const std::shared_ptr<const SqlExecutor> db = findings.database;
    QCoro::Task<QStringList> readingTags = fileTags(db, hash);
    const QStringList tags = co_await std::move(readingTags);
    QCoro::Task<QString> readingDescription = fileDescription(db, hash);
    const QString description = co_await std::move(readingDescription);
    if (!target->isShown())
        co_return;
    if (!tags.isEmpty() || !description.isEmpty()) {
        QStringList descriptions;
        if (!description.isEmpty())
            descriptions << description;
        QCoro::Task<> warning = target->showAnnotatedFileWarning(tags, descriptions, false);
        co_await std::move(warning);
    }
    if (!target->isShown())
        co_return;
    // An index taken before a removal started may name another photo by now.
    if (target->removalGeneration() != generation) {
        log(text("[Doppioni] segno scartato: rimozione avviata nel frattempo"));
        co_return;
    }
    target->markCloseShot(index);
}

QCoro::Task<> loadPairDetails(std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings,
    FolderPairGroup group, QString choice, std::optional<DuplicatePair> pair, QString key)
{
    const std::shared_ptr<const SqlExecutor> db = findings.database;
    const QList<DuplicatePair> pairs = pair ? QList<DuplicatePair>{*pair} : group.pairs;
    QStringList tags;
    QStringList descriptions;
    for (const DuplicatePair &p : pairs) {
        if (p.hash.isEmpty())
            continue;
        QCoro::Task<QStringList> readingTags = fileTags(db, p.hash);
        const QStringList found = co_await std::move(readingTags);
        for (const QString &tag : found)
            if (!tags.contains(tag))
                tags << tag;
        QCoro::Task<QString> readingDescription = fileDescription(db, p.hash);
        const QString description = co_await std::move(readingDescription);
        if (!description.isEmpty() && !descriptions.contains(description))
            descriptions << description;
    }
    if (!target->isShown())
        co_return;
    if (!tags.isEmpty() || !descriptions.isEmpty()) {
        QCoro::Task<> warning = target->showAnnotatedFileWarning(tags, descriptions, true);
        co_await std::move(warning);
    }
    if (target->isShown())
        target->storeDecision(key, choice);
}

CloseShotThumbnails::CloseShotThumbnails()
    : m_folder(thumbnailCacheFolder())
{ }

QString CloseShotThumbnails::cachePathOf(const QString &hash) const
{
    return thumbnailFileIn(m_folder, hash).value_or(QString());
}

QCoro::Task<std::optional<QByteArray>> CloseShotThumbnails::load(
    DuplicatesFindings findings, CloseShotPhoto photo) const
{
    const QString cached = cachePathOf(photo.hash);
    if (!cached.isEmpty() && QFileInfo(cached).isFile()) {
        QFile file(cached);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray bytes = file.readAll();
            if (file.error() == QFileDevice::NoError)
                co_return bytes;
        }
    }
    if (!findings.services.quickLookThumbnail)
        co_return std::nullopt;
    QCoro::Task<std::optional<QByteArray>> making = findings.services.quickLookThumbnail(photo.path, 280);
    std::optional<QByteArray> made = co_await std::move(making);
    co_return made;
}

} // namespace corvanta
