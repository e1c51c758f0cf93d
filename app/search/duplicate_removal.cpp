// The removal of the review's choices. A copy reaches the Trash only through the
// removal rule: it is the catalogue's copy, and the copy kept (or another copy of the
// file) is proved at that moment. Everything else stays where it is, rows included.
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
#include "safety/copy_removal.h"
#include "search/duplicates_review.h"

namespace corvanta {
namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Rethrows to read the message; what does not derive from std::exception falls through to the
// fixed text, so it can be logged as well.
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

// One copy row as the same-file test reads it.
struct CopyRow {
    QString path;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// The left join keeps a copy that has no volume: its row comes back with the volume's columns
// null. No row at all gives nullopt.
QCoro::Task<std::optional<CopyRow>> readCopy(std::shared_ptr<const SqlExecutor> db, qint64 rowid)
{
    QCoro::Task<std::optional<ResultRow>> reading = selectFirstOrNull(customSelect(*db,
        QStringLiteral("SELECT fc.path, fc.volume_id, v.scan_from, v.root_path "
                       "FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id WHERE fc.rowid = ?"),
        intVariable(rowid)));
    const std::optional<ResultRow> row = co_await std::move(reading);
    if (!row)
        co_return std::nullopt;
    CopyRow copy;
    copy.path = readOptionalColumn<QString>(*row, u"path").value_or(QString());
    copy.volumeId = readOptionalColumn<qint64>(*row, u"volume_id");
    copy.scanFrom = readOptionalColumn<QString>(*row, u"scan_from");
    copy.rootPath = readOptionalColumn<QString>(*row, u"root_path");
    co_return copy;
}

QString absolutePathOf(const CopyRow &copy, const VolumeRootMap &roots)
{
    if (!copy.volumeId)
        return copy.path;
    return absoluteCopyPath(copy.path, copy.scanFrom, copy.rootPath, copy.volumeId, roots);
}

// Where one copy to give up came from in the review.
enum class Origin {
    Content,
    SameFolder,
    CloseShot
};

// One copy to give up and its place in the review. Origin, group, pair and index together name
// that place, and step 4 uses them to find what became of each pair or close shot; the ones that
// do not apply stay -1.
struct Request {
    GiveUpRequest giveUp;
    // 0 until known: close shots bring their file id, pairs get theirs in step 2 from the copy's
    // row.
    qint64 fileId = 0;
    QString name;
    Origin origin = Origin::Content;
    QString key; // the group or pair key
    int index = -1; // the close shot's index
    qsizetype group = -1; // index into its list
    qsizetype pair = -1;
};

// The counters of one run.
struct RemovalRun {
    std::shared_ptr<DuplicatesRemovalTarget> target;
    // Declared before db and removal, which are built from it: members are initialised in order of
    // declaration.
    DuplicatesFindings findings;
    std::shared_ptr<const SqlExecutor> db;
    CopyRemoval removal;
    // Counts the copies already absent as well; the number that reached the Trash is removed minus
    // alreadyAbsent.
    qint64 removed = 0;
    qint64 alreadyAbsent = 0;
    qint64 skipped = 0;
    qint64 errors = 0;
    qint64 notMoved = 0;
    // Requests the rule kept, plus close shots with no copy on the computer, which never became a
    // request.
    qint64 keptAsLast = 0;
    qint64 backupsKept = 0;

    RemovalRun(std::shared_ptr<DuplicatesRemovalTarget> t, DuplicatesFindings f, VolumeRootMap roots)
        : target(std::move(t))
        , findings(std::move(f))
        , db(findings.database)
        , removal(CopyRemoval::Services{findings.database, std::move(roots), findings.services.moveToTrash})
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

// What happened to one request, as the review's lists see it.
enum class Fate {
    Gone, // its copy left (or was already gone)
    Skipped, // its disk is not connected: try again later
    Kept, // the rule kept it: the user decides again
    Handled, // refused or failed: counted, the pair is done
};

// Adds one result to the counters and the log, and translates it for the lists. A copy whose row
// is already missing is Gone without touching a counter, since nothing was done for it.
Fate countOutcome(RemovalRun &run, const Request &request, const GiveUpResult &result)
{
    const QString shown = result.path.isEmpty() ? request.name : result.path;
    switch (result.outcome) {
    case GiveUpOutcome::Removed:
        ++run.removed;
        return Fate::Gone;
    case GiveUpOutcome::AlreadyAbsent:
    case GiveUpOutcome::NoRow:
        if (result.outcome == GiveUpOutcome::AlreadyAbsent) {
            ++run.removed;
            ++run.alreadyAbsent;
        }
        return Fate::Gone;
    case GiveUpOutcome::NotConnected:
        if (!result.reason.isEmpty())
            logNotMoved(result.reason, shown);
        ++run.skipped;
        return Fate::Skipped;
    case GiveUpOutcome::Refused:
        logNotMoved(result.reason, shown);
        ++run.notMoved;
        return Fate::Handled;
    // Unlike Refused and Failed, these two give Kept, so the pair can return to the user for a new
    // decision; a refused or failed copy is only counted.
    case GiveUpOutcome::KeptCopyFailed:
    case GiveUpOutcome::LastCopy:
        log(text("[Doppioni][Cestino] non spostato (ultima copia verificata): ") + request.name + text(" ") + shown
            + text(" — ") + result.reason);
        ++run.keptAsLast;
        return Fate::Kept;
    case GiveUpOutcome::Failed:
        log(text("[Doppioni][Cestino] non spostato (") + result.reason + text("): ") + shown);
        ++run.errors;
        return Fate::Handled;
    }
    return Fate::Handled;
}

void logCopyError(RemovalRun &run, const QString &path, const std::exception_ptr &error)
{
    log(text("[Doppioni][Cestino] errore ") + path + text(": ") + errorText(error));
    ++run.errors;
}

// The device and inode together, as an inode number is unique only within its file system. stat
// follows symbolic links, so two paths to one file give the same pair, and hard links do too. An
// empty or unreachable path gives nullopt.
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

// One line for each counter above zero, so a run with nothing to tell gives an empty list.
QStringList summaryLinesOf(const RemovalRun &run)
{
    QStringList lines;
    // With removed 5 and alreadyAbsent 2, 3 are reported in the Trash and 2 on a line of their
    // own.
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
    if (run.keptAsLast > 0)
        lines << QString::number(run.keptAsLast).prepend(text("⚠ "))
                + text(" non spostati (ultima copia verificata — vedi log)");
    if (run.backupsKept == 1)
        lines << text("✓ 1 copia sul disco di backup conservata (gli scatti ravvicinati lasciano solo il computer)");
    else if (run.backupsKept > 1)
        lines << QString::number(run.backupsKept).prepend(text("✓ "))
                + text(" copie sul disco di backup conservate (gli scatti ravvicinati lasciano solo il computer)");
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

// No row, a null and a text of blanks alone all come back empty, so callers need only one test.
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

// Gathers requests, asks about last copies, gives the copies up one at a time, then works out what
// the review still shows. Until the third step nothing has been moved, so an error or a refusal
// before it simply ends the run. Target and findings are taken by value because the coroutine can
// last longer than the call that starts it.
QCoro::Task<> trashChosenDuplicates(std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings)
{
    // Lists, decisions and marks as they stand now; the review may change while this runs.
    const QList<FolderPairGroup> contentGroups = target->contentGroups();
    const QList<FolderPairGroup> sameFolderGroups = target->sameFolderGroups();
    const QList<CloseShotPhoto> closeShots = target->closeShots();
    const QMap<QString, QString> decisions = target->decisions();
    // A set has no fixed order; sorting makes requests, log and result follow the review's order.
    QList<int> marks = target->markedCloseShots().values();
    std::sort(marks.begin(), marks.end());
    const qint64 count = target->countFilesToTrash();

    // Asked before findings is moved into the run, and once only: the same roots serve the
    // physical-file test and the removal throughout.
    const VolumeRootMap roots = findings.volumeRoots ? findings.volumeRoots() : VolumeRootMap();
    RemovalRun run(target, std::move(findings), roots);
    RemovalResult result;
    // A key without a decision counts as both, so what the user never chose is left alone.
    auto choiceOf = [&decisions](const QString &key) { return decisions.value(key, pairChoice::both); };

    // 1. Every copy to give up, in the review's order, with the copy kept instead.
    std::vector<Request> requests;
    auto addPair = [&requests](const QString &choice, const DuplicatePair &pair, Origin origin, const QString &key,
                       qsizetype group, qsizetype index) {
        Request request;
        request.name = pair.name;
        request.origin = origin;
        request.key = key;
        request.group = group;
        request.pair = index;
        // With copies 10 and 11 as A and B, choice a gives up 11 and names 10 as the copy kept.
        if (choice == pairChoice::a) {
            request.giveUp.copyId = pair.copyIdB;
            request.giveUp.keptCopyId = pair.copyIdA;
            requests.push_back(request);
        } else if (choice == pairChoice::b) {
            request.giveUp.copyId = pair.copyIdA;
            request.giveUp.keptCopyId = pair.copyIdB;
            requests.push_back(request);
        } else {
            // For neither, both copies go and no kept copy is named, which is what step 2 looks
            // for. One object serves both pushes: the vector stores a copy, so changing copyId
            // afterwards does not alter the first request.
            request.giveUp.copyId = pair.copyIdA;
            requests.push_back(request);
            request.giveUp.copyId = pair.copyIdB;
            requests.push_back(request);
        }
    };
    QSet<QString> oneFilePairs;
    QHash<int, qint64> backupsOfShot;
    QSet<int> shotsWithoutComputerCopy;
    try {
        for (qsizetype g = 0; g < contentGroups.size(); ++g) {
            const FolderPairGroup &group = contentGroups[g];
            const QString key = decisionKeyOfGroup(group);
            const QString choice = choiceOf(key);
            if (choice == pairChoice::both)
                continue;
            for (qsizetype p = 0; p < group.pairs.size(); ++p) {
                const DuplicatePair &pair = group.pairs[p];
                // When one copy is to be kept, two paths to the same file must be caught first:
                // trashing one would take away the one kept. With neither there is nothing to
                // keep, so the test is left out.
                if (choice != pairChoice::neither) {
                    QCoro::Task<bool> same = isSamePhysicalFile(run.db, roots, pair.copyIdA, pair.copyIdB);
                    const bool oneFile = co_await std::move(same);
                    if (oneFile) {
                        log(sameFileLine(pair.name));
                        // No request is made, and with no fate recorded fateOf() later reads Gone:
                        // the pair leaves the list although no file moved.
                        continue;
                    }
                }
                addPair(choice, pair, Origin::Content, key, g, p);
            }
        }
        for (qsizetype g = 0; g < sameFolderGroups.size(); ++g) {
            const FolderPairGroup &group = sameFolderGroups[g];
            for (qsizetype p = 0; p < group.pairs.size(); ++p) {
                const DuplicatePair &pair = group.pairs[p];
                const QString key = decisionKeyOfPair(group, pair);
                const QString choice = choiceOf(key);
                if (choice == pairChoice::both)
                    continue;
                if (choice != pairChoice::neither) {
                    QCoro::Task<bool> same = isSamePhysicalFile(run.db, roots, pair.copyIdA, pair.copyIdB);
                    const bool oneFile = co_await std::move(same);
                    if (oneFile) {
                        log(sameFileLine(pair.name));
                        oneFilePairs.insert(key);
                        continue;
                    }
                }
                addPair(choice, pair, Origin::SameFolder, key, g, p);
            }
        }
        // A close shot leaves the computer's own disks and the archive disks; the copy on
        // a backup disk stays, and with it the safety of what the user keeps there.
        for (const int index : marks) {
            if (index < 0 || index >= closeShots.size())
                continue;
            const CloseShotPhoto &photo = closeShots[index];
            QCoro::Task<QList<CopyRecord>> listing = run.removal.readCopiesOfFile(photo.fileId);
            const QList<CopyRecord> copies = co_await std::move(listing);
            bool any = false;
            for (const CopyRecord &copy : copies) {
                if (copy.onBackup) {
                    // Copies with status 2 are left out of the number kept; the total is reported
                    // only if the shot itself ends as Gone.
                    if (copy.status != 2)
                        ++backupsOfShot[index];
                    continue;
                }
                if (!copy.isComputerCopy() || copy.stored.path.isEmpty())
                    continue;
                // No kept copy is named here, so a shot also goes through the last-copy question.
                // A photo with two computer copies makes two requests that share one place.
                Request request;
                request.giveUp.copyId = copy.id;
                request.giveUp.dropFileRowWithLast = true;
                request.fileId = photo.fileId;
                request.name = photo.name;
                request.origin = Origin::CloseShot;
                request.index = index;
                requests.push_back(request);
                any = true;
            }
            if (!any) {
                log(text("[Doppioni][Cestino] non spostato (ultima copia verificata): ") + photo.name
                    + text(" — nessuna copia sul computer, solo su disco di backup o telefono"));
                // Without a request this shot would read as Gone in step 4 and be reported as
                // trashed, so it is set aside by index.
                shotsWithoutComputerCopy.insert(index);
            }
        }

        // 2. Files whose every verified copy is chosen: they go only with the user's word.
        QHash<qint64, QSet<qint64>> leaving;
        QSet<qint64> withoutKept;
        for (Request &request : requests) {
            if (request.fileId == 0) {
                QCoro::Task<std::optional<CopyRecord>> reading = run.removal.readCopy(request.giveUp.copyId);
                const std::optional<CopyRecord> copy = co_await std::move(reading);
                if (copy)
                    request.fileId = copy->fileId;
            }
            if (request.fileId == 0)
                continue;
            // Gathers the copies of a file chosen to go, even those with a kept copy. Say file 7
            // has copies 1, 2 and 3: neither on 1 and 2, and a on 1 and 3, puts 1, 2 and 3 in the
            // set, so the search is told that the kept copy 1 is leaving too.
            leaving[request.fileId].insert(request.giveUp.copyId);
            // Only files with a request that names no kept copy are looked at; the others already
            // have a copy to be proved.
            if (!request.giveUp.keptCopyId)
                withoutKept.insert(request.fileId);
        }
        QSet<qint64> lastCopies;
        for (const qint64 fileId : std::as_const(withoutKept)) {
            QCoro::Task<bool> looking = run.removal.hasProvedSurvivor(fileId, leaving.value(fileId));
            const bool survivor = co_await std::move(looking);
            if (!survivor)
                lastCopies.insert(fileId);
        }
        if (!lastCopies.isEmpty()) {
            QCoro::Task<bool> asking = target->confirmLastCopies(lastCopies.size());
            const bool confirmed = co_await std::move(asking);
            if (!confirmed) {
                log(text("[Doppioni][Cestino] annullato: ") + QString::number(lastCopies.size())
                    + text(" file resterebbero senza copie verificate e la conferma non è stata data"));
                // A refusal ends the whole run, also for files that had other copies, and before
                // any progress is shown.
                co_return;
            }
            for (Request &request : requests) {
                // The permission goes only to requests without a kept copy and only for the files
                // just confirmed; in the example of file 7, copies 1 and 2 get it, copy 3 does
                // not.
                if (!request.giveUp.keptCopyId && lastCopies.contains(request.fileId))
                    request.giveUp.lastCopyAllowed = true;
            }
        }
    } catch (...) {
        log(text("[Doppioni][Cestino] errore : ") + errorText(std::current_exception()));
        co_return;
    }

    const QDateTime start = clock().localNow();
    // The monotonic clock gives the duration, so a change of the system time during the run cannot
    // bend it; the local time is for the log.
    const qint64 startMs = clock().monotonicMs();
    log(text("[Doppioni][Cestino] avvio: ") + QString::number(count) + text(" file da spostare, inizio ")
        + logTime(start));
    // The total is the number of requests, and the loop calls done() once for each, failed ones
    // too.
    target->beginRemovalProgress(qint64(requests.size()));

    // 3. One copy after another; the rule is asked again for each at its moment.
    QHash<QString, QList<Fate>> fates; // by request place
    // The place as text: pair 5 of content group 2 is 0:2:5:-1, close shot 4 is 2:-1:-1:4.
    // Requests of one place share a key, so the two halves of a neither are judged together.
    auto placeOf = [](const Request &r) {
        return QStringLiteral("%1:%2:%3:%4").arg(int(r.origin)).arg(r.group).arg(r.pair).arg(r.index);
    };
    for (const Request &request : requests) {
        if (run.shown())
            run.target->setRemovalCurrentName(request.name);
        // An exception leaves this value as it is: the copy is counted as an error and judged
        // Handled, which by itself does not keep a pair in the review.
        Fate fate = Fate::Handled;
        GiveUpResult outcome;
        // Caught inside the loop, so one failing copy does not stop the rest.
        try {
            QCoro::Task<GiveUpResult> giving = run.removal.giveUp(request.giveUp);
            outcome = co_await std::move(giving);
            fate = countOutcome(run, request, outcome);
        } catch (...) {
            const QString where = run.removal.currentPath();
            logCopyError(run, where.isEmpty() ? request.name : where, std::current_exception());
        }
        fates[placeOf(request)].append(fate);
        run.done();
    }

    // 4. What stays in the review.
    auto fateOf = [&fates, &placeOf](Origin origin, qsizetype group, qsizetype pair, int index) {
        Request probe;
        probe.origin = origin;
        probe.group = group;
        probe.pair = pair;
        probe.index = index;
        const QList<Fate> list = fates.value(placeOf(probe));
        // The most pressing fate speaks for the pair: one copy Gone and the other Skipped make it
        // Skipped, so it stays until the disk is back. An empty list gives Gone, which is how a
        // pair without requests ends.
        if (list.contains(Fate::Skipped))
            return Fate::Skipped;
        if (list.contains(Fate::Kept))
            return Fate::Kept;
        return list.contains(Fate::Handled) ? Fate::Handled : Fate::Gone;
    };
    // A kept pair is shown again only while both rows exist; with one row gone there are no longer
    // two copies to choose between.
    auto bothRowsLeft = [&run](const DuplicatePair &pair) -> QCoro::Task<bool> {
        QCoro::Task<std::optional<CopyRecord>> readingA = run.removal.readCopy(pair.copyIdA);
        const std::optional<CopyRecord> a = co_await std::move(readingA);
        QCoro::Task<std::optional<CopyRecord>> readingB = run.removal.readCopy(pair.copyIdB);
        const std::optional<CopyRecord> b = co_await std::move(readingB);
        co_return a.has_value() && b.has_value();
    };
    try {
        for (qsizetype g = 0; g < contentGroups.size(); ++g) {
            const FolderPairGroup &group = contentGroups[g];
            const QString key = decisionKeyOfGroup(group);
            if (choiceOf(key) == pairChoice::both)
                continue;
            FolderPairGroup remaining = group;
            remaining.pairs.clear();
            bool skipped = false;
            for (qsizetype p = 0; p < group.pairs.size(); ++p) {
                const Fate fate = fateOf(Origin::Content, g, p, -1);
                bool stays = fate == Fate::Skipped;
                if (fate == Fate::Kept) {
                    QCoro::Task<bool> checking = bothRowsLeft(group.pairs[p]);
                    stays = co_await std::move(checking);
                }
                skipped = skipped || fate == Fate::Skipped;
                if (stays)
                    remaining.pairs.append(group.pairs[p]);
            }
            if (remaining.pairs.isEmpty()) {
                // Nothing is left to decide: pairs that are gone, handled or one file all count as
                // finished.
                result.finishedGroupKeys.insert(key);
                continue;
            }
            // Only a group that lost some of its pairs is rebuilt: with 5 pairs of which 2 stay it
            // goes back with pairCount 2. One that kept them all is left out of the list.
            if (remaining.pairs.size() != group.pairs.size()) {
                remaining.pairCount = remaining.pairs.size();
                result.remainingContentGroups.append(remaining);
            }
            // Pairs kept by the rule are decided again; a disk to plug in keeps the choice.
            if (!skipped)
                result.resetDecisionKeys.insert(key);
        }

        for (qsizetype g = 0; g < sameFolderGroups.size(); ++g) {
            const FolderPairGroup &group = sameFolderGroups[g];
            FolderPairGroup remaining = group;
            remaining.pairs.clear();
            for (qsizetype p = 0; p < group.pairs.size(); ++p) {
                const DuplicatePair &pair = group.pairs[p];
                const QString key = decisionKeyOfPair(group, pair);
                if (choiceOf(key) == pairChoice::both) {
                    // Here a choice belongs to one pair, so undecided pairs stay beside the
                    // decided ones; in content groups one choice covers the whole group.
                    remaining.pairs.append(pair);
                    continue;
                }
                if (oneFilePairs.contains(key)) {
                    result.finishedPairKeys.insert(key);
                    continue;
                }
                const Fate fate = fateOf(Origin::SameFolder, g, p, -1);
                bool stays = fate == Fate::Skipped;
                if (fate == Fate::Kept) {
                    QCoro::Task<bool> checking = bothRowsLeft(pair);
                    stays = co_await std::move(checking);
                    if (stays)
                        result.resetDecisionKeys.insert(key);
                }
                if (stays)
                    remaining.pairs.append(pair);
                else
                    result.finishedPairKeys.insert(key);
            }
            // This list takes each group that still has pairs, changed or not, unlike the content
            // list with its changed groups only.
            if (!remaining.pairs.isEmpty()) {
                remaining.pairCount = remaining.pairs.size();
                // -1 marks the folder counts as absent, since those taken before the removal may
                // no longer hold.
                remaining.folderAFileCount = -1;
                remaining.folderBFileCount = -1;
                result.remainingSameFolderGroups.append(remaining);
            }
        }
    } catch (...) {
        log(text("[Doppioni][Cestino] errore : ") + errorText(std::current_exception()));
        ++run.errors;
    }
    for (const int index : marks) {
        if (index < 0 || index >= closeShots.size())
            continue;
        if (shotsWithoutComputerCopy.contains(index)) {
            ++run.keptAsLast;
            continue;
        }
        // Gone needs all of the shot's requests to have gone: with one copy skipped or refused the
        // photo is not reported as trashed, and its backups are not counted.
        if (fateOf(Origin::CloseShot, -1, -1, index) == Fate::Gone) {
            result.trashedCloseShotIndices.append(index);
            run.backupsKept += backupsOfShot.value(index);
        }
    }

    const QDateTime end = clock().localNow();
    const qint64 seconds = (clock().monotonicMs() - startMs) / 1000;
    log(text("[Doppioni][Cestino] fine: ") + QString::number(run.removed - run.alreadyAbsent) + text(" nel Cestino, ")
        + QString::number(run.alreadyAbsent) + text(" già assenti, ") + QString::number(run.skipped)
        + text(" saltati (disco non collegato), ") + QString::number(run.errors) + text(" errori — inizio ")
        + logTime(start) + text(", fine ") + logTime(end) + text(", durata ") + QString::number(seconds) + text("s"));

    // The copies are dealt with by now; a closed review has no lists to update, so the run ends
    // after its log line.
    if (!target->isShown())
        co_return;
    result.summaryLines = summaryLinesOf(run);
    // Applied before onChanged(), so the review has the new lists when the refresh starts. The
    // callback is read from the run, as findings itself was moved into it.
    target->applyRemovalResult(result);
    if (run.findings.onChanged) {
        QCoro::Task<> changed = run.findings.onChanged();
        co_await std::move(changed);
    }
}

// False when either file cannot be reached, as with a disk not connected: the pair then goes on as
// two files and giveUp() decides at its own moment.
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

// Deletes the copy, then counts what the file still has: with two copies the first call leaves the
// file row, the second finds none and removes tags and file. A copy id that matches nothing is no
// error, and the count is still taken.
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
    // Noted before the first wait, so a removal started during any of the later ones shows as a
    // different number.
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
        // The warning returns no answer: the mark is set after it either way, unless the review
        // closed or a removal began.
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
    // With a pair only that pair is read, without one the whole group; tags and descriptions
    // repeated across pairs are listed once.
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
    // The decision is held under a key and not a position, so lists changed meanwhile cannot send
    // it to another pair, and no generation is compared as for close shots.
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

// Tries the cached file first; a missing, unopenable or half-read one leads on to the thumbnailer.
// What that makes is returned without being written to the cache here, and nullopt means no
// picture could be had.
QCoro::Task<std::optional<QByteArray>> CloseShotThumbnails::load(
    DuplicatesFindings findings, CloseShotPhoto photo) const
{
    const QString cached = cachePathOf(photo.hash);
    if (!cached.isEmpty() && QFileInfo(cached).isFile()) {
        QFile file(cached);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray bytes = file.readAll();
            // readAll() can return part of the file when it meets an error, so the error is
            // checked before the bytes are returned.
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
