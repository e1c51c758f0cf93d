/*
 * Checks that the copies the catalogue places on this computer still hold the bytes their hash
 * promises, and mends those that do not. retroVerify reads the copies in parallel, sorts each bad
 * one by what can be done about it, and records the problems in the settings. retroApply takes
 * those findings, proves each again, then restores from a good copy or empties the row so the file
 * can be requested again. reRequestFile does the second for all copies of one hash, and
 * verifySummary turns findings into text and counts. Around moved or written bytes the order is
 * fixed: hold the path, begin the repair record, change the disk, end the record.
 */
#include "safety/integrity_check.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <deque>
#include <utility>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "safety/copy_proof.h"
#include "safety/copy_removal.h"
#include "safety/file_issue_batch.h"
#include "safety/file_issues.h"
#include "texts/app_localizations.h"
#include "volumes/file_job_queue.h"

namespace corvanta {
namespace {

// Four files read at once at most, as the scan does.
constexpr int kProbeWorkers = 4;
// How far submissions run ahead of the rows being reported.
constexpr qint64 kProbeWindow = 128;
// Caps the names listed under the lost row of the summary; the remainder is given as a number.
constexpr int kLostNamesShown = 10;

// One copy joined to its file and, if it has one, its volume. Rows keep the query's order, which
// both the grouping and the matching of probe outcomes rely on.
struct VerifyRow {
    qint64 copyId = 0;
    qint64 fileId = 0;
    qint64 status = 0;
    QString deviceId;
    QString hash;
    QString name;
    StoredCopy copy;
    bool skip = false; // unreadable row, already logged

    // Decides which rows are read from disk. The total, the submitting and the reporting in
    // retroVerify all use this one test; if they differed, outcomes would be matched to the wrong
    // rows.
    bool testable() const { return !skip && !copy.path.isEmpty() && isComputerCopy(copy.volumeId, deviceId); }
};

// Holds its own copies of the place and hash, so a worker thread never reaches into the row list.
struct ProbeJob {
    CopyPlace place;
    QString hash;
};
using ProbeQueue = JobQueue<ProbeJob, CopyProbe>;

// The counterpart of StepError, which stores its text as UTF-8: accented Italian messages survive
// the round trip.
QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// Abandons the current step with a message for the log. It is thrown inside the try blocks of this
// file and caught there as a std::exception, so it does not reach the callers.
class StepError final : public std::runtime_error {
public:
    explicit StepError(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
};

// Each write of the setting is a commit, so a check that finds hundreds records them in
// a few writes rather than one each.
QCoro::Task<> recordIssues(std::shared_ptr<CatalogueDatabase> catalogue, QList<FileIssue> issues)
{
    // The store and the shared pointer both live in this coroutine's frame, so the catalogue stays
    // open until the write ends, even when the task is left running.
    const SettingsStore settings(*catalogue);
    QCoro::Task<> adding = addFileIssues(settings, *catalogue, std::move(issues));
    co_await std::move(adding);
}

// The issue is looked up by hash alone, with no path or copy id.
QCoro::Task<> dropIssues(std::shared_ptr<CatalogueDatabase> catalogue, QString hash)
{
    const SettingsStore settings(*catalogue);
    QCoro::Task<> removing = removeFileIssue(settings, *catalogue, hash);
    co_await std::move(removing);
}

// The deadline is on the monotonic clock, so a change of the system time does not move it. Callers
// hold a path before touching it and again afterwards, which counts the period anew from the end
// of the work.
void hold(const IntegrityServices &services, const QString &path)
{
    if (services.holdWatchedPath)
        services.holdWatchedPath(path, clock().monotonicMs() + kHoldAfterRepairMs);
}

// Hashing and writing a large file would block the calling thread, so the work goes to the thread
// pool. Everything is captured by value because it is used on another thread.
QCoro::Task<SafeWriteResult> writeOnWorker(QString source, QString destination, SafeWriteOptions options)
{
    QFuture<SafeWriteResult> future = QtConcurrent::run(
        [source, destination, options] { return safeWriteFile(SafeWriteSource::file(source), destination, options); });
    const SafeWriteResult result = co_await std::move(future);
    co_return result;
}

// Gives the log text for a write that did not succeed. Failed uses the error the writer reported;
// Written lands there too, but retroApply asks only after written() was false.
QString writeFailure(const SafeWriteResult &result)
{
    switch (result.status) {
    case SafeWriteStatus::NameTaken:
        return QStringLiteral("un file è comparso nel frattempo, lasciato");
    case SafeWriteStatus::Mismatch:
        return QStringLiteral("la copia scritta ha un'altra impronta");
    case SafeWriteStatus::Stopped:
        return QStringLiteral("interrotto");
    case SafeWriteStatus::Failed:
    case SafeWriteStatus::Written:
        break;
    }
    return result.error;
}

// The rows of one file, [start, end) of the query's rows.
struct Group {
    qsizetype start = 0;
    qsizetype end = 0;
};

// A copy that failed its check. When missing is false, something is at the path but its
// fingerprint is another one.
struct Problem {
    qint64 copyId = 0;
    QString path;
    bool missing = false;
    StoredCopy copy;
    qint64 status = 0;
};

// The path serves for comparison and display; the stored copy is kept so that retroApply can
// resolve the place again later.
struct GoodCopy {
    QString path;
    StoredCopy copy;
};

} // namespace

QString repairActionText(RepairAction action)
{
    switch (action) {
    case RepairAction::repair:
        return QStringLiteral("_RepairAction.repair");
    case RepairAction::reRequest:
        return QStringLiteral("_RepairAction.reRequest");
    case RepairAction::removed:
        return QStringLiteral("_RepairAction.removed");
    case RepairAction::lost:
        break;
    }
    return QStringLiteral("_RepairAction.lost");
}

// The order of the tests is the rule. A removal by the user wins over everything, so a removed
// copy with a good twin on disk is still removed, not repair. Next, a good copy on disk is
// preferred to asking the phone, and lost is what remains.
RepairAction CopyIssue::action() const
{
    if (removedByUser)
        return RepairAction::removed;
    if (goodPath)
        return RepairAction::repair;
    if (phoneHasCopy)
        return RepairAction::reRequest;
    return RepairAction::lost;
}

// Works in phases: load the rows, load the removal history, group the rows by file, then probe and
// report group by group. Errors are logged and not passed on: a failure while loading gives an
// empty list, a later one gives what was found so far.
QCoro::Task<QList<CopyIssue>> retroVerify(IntegrityServices services, std::function<void(qsizetype)> onFound,
    std::function<void(qint64 done, qint64 total)> onProgress)
{
    QList<CopyIssue> result;
    std::vector<VerifyRow> rows;
    try {
        if (!services.catalogue)
            throw StepError(QStringLiteral("catalogo non aperto"));
        // Sorting by file id puts a file's copies next to each other, which the grouping below
        // needs. Files without a hash are left out, having nothing to compare with, and the LEFT
        // JOIN keeps copies whose volume has no row.
        const std::vector<ResultRow> selected = co_await selectRows(customSelect(*services.catalogue,
            QStringLiteral("SELECT fc.id AS fc_id, fc.path AS path, fc.file_id AS file_id, fc.status AS status, "
                           "fc.volume_id AS volume_id, fc.device_id AS device_id, mf.hash AS hash, mf.name AS name, "
                           "v.scan_from AS scan_from, v.root_path AS root_path, v.serial_number AS serial_number "
                           "FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                           "LEFT JOIN volumes v ON v.id = fc.volume_id "
                           "WHERE mf.hash IS NOT NULL AND mf.hash != '' ORDER BY mf.id, fc.id")));
        rows.reserve(selected.size());
        for (const ResultRow &row : selected) {
            VerifyRow read;
            // Read before the inner try, so the log line can name the row if one of the other
            // columns fails.
            read.copyId = readOptionalColumn<qint64>(row, u"fc_id").value_or(0);
            try {
                read.fileId = readColumn<qint64>(row, u"file_id");
                read.status = readOptionalColumn<qint64>(row, u"status").value_or(0);
                read.deviceId = readOptionalColumn<QString>(row, u"device_id").value_or(QString());
                read.hash = readColumn<QString>(row, u"hash");
                read.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
                read.copy = storedCopyOf(read.hash, row);
            } catch (const std::exception &error) {
                log(QStringLiteral("[retroVerify] riga saltata (fc_id=%1): ").arg(read.copyId) + errorText(error));
                read.skip = true;
            }
            rows.push_back(std::move(read));
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("[retroVerify] errore: ") + errorText(error));
        co_return result;
    }

    // Copies the user removed are never offered back, by a repair or by the phone.
    RemovalHistory history;
    // Without the history a copy the user removed could be offered as repairable, so a failure
    // here ends the check.
    try {
        QCoro::Task<RemovalHistory> loading = loadRemovalHistory(services.catalogue);
        history = co_await std::move(loading);
    } catch (const std::exception &error) {
        log(QStringLiteral("[retroVerify] errore: ") + errorText(error));
        co_return result;
    }

    qint64 total = 0;
    std::vector<Group> groups;
    for (qsizetype i = 0; i < qsizetype(rows.size()); ++i) {
        if (rows[i].testable())
            ++total;
        // A new group starts when the file id changes: ids 7, 7, 8 give [0, 2) and [2, 3). A
        // skipped row stays alone, because its file id may never have been read and would still be
        // 0.
        if (groups.empty() || rows[groups.back().start].fileId != rows[i].fileId || rows[i].skip
            || rows[groups.back().start].skip)
            groups.push_back(Group{i, i + 1});
        else
            groups.back().end = i + 1;
    }

    CopyPlaces places(services.volumeRoots);
    // Outcomes carry no row number and are matched by order alone. A read that fails must
    // therefore give an outcome as well, here one holding only the error.
    ProbeQueue queue(
        kProbeWorkers, [](const ProbeJob &job) { return probeCopy(job.place, job.hash); },
        [](const ProbeJob &, const QString &error) {
            CopyProbe failed;
            failed.error = error;
            return failed;
        });
    // Per testable row in order: its place once resolved; none = not at a mounted place.
    std::vector<std::optional<CopyPlace>> placed(rows.size());
    // nextSubmit is the next row to resolve, consumed counts the outcomes already matched to rows,
    // and ready holds those taken from the queue but not yet matched. The front of ready belongs
    // to the next row that has a place.
    qsizetype nextSubmit = 0;
    qint64 consumed = 0;
    std::deque<CopyProbe> ready;

    // Problems found but not yet handed to a write; recording is the write now under way, if there
    // is one.
    QList<FileIssue> unrecorded;
    std::optional<QCoro::Task<>> recording;
    qint64 done = 0;
    for (const Group &group : groups) {
        const VerifyRow &first = rows[group.start];
        QList<GoodCopy> goodPaths;
        QList<Problem> problems;
        bool phoneHasCopy = false;
        for (qsizetype i = group.start; i < group.end; ++i) {
            // Settled for the whole file before any problem is built. A status of 2 is what
            // reRequestFile gives an emptied row, so such a row does not count as a copy the phone
            // can send.
            if (!rows[i].skip && !isComputerCopy(rows[i].copy.volumeId, rows[i].deviceId) && rows[i].status != 2)
                phoneHasCopy = true;
        }
        for (qsizetype i = group.start; i < group.end; ++i) {
            const VerifyRow &row = rows[i];
            if (!row.testable())
                continue;
            // Resolve and queue ahead, so up to four files are read while earlier rows are reported.
            while (nextSubmit <= i
                || (nextSubmit < qsizetype(rows.size()) && queue.submitted() - consumed < kProbeWindow)) {
                // The first half of the condition makes sure row i itself is resolved even when
                // the window is full. The second fills the window: with 200 submitted and 80
                // consumed, 120 are outstanding, so 8 more jobs may go in.
                const VerifyRow &ahead = rows[nextSubmit];
                if (ahead.testable()) {
                    try {
                        placed[nextSubmit] = co_await places.placeOf(ahead.copy);
                    } catch (const std::exception &error) {
                        log(QStringLiteral("[retroVerify] riga saltata (fc_id=%1): ").arg(ahead.copyId)
                            + errorText(error));
                    }
                    // A row without a place sends no job. The reporting loop skips the same row
                    // below, so it never waits for an outcome that will not come.
                    if (placed[nextSubmit])
                        queue.submit(ProbeJob{*placed[nextSubmit], ahead.hash});
                }
                ++nextSubmit;
            }
            // Such a row, on a disk that is not connected for instance, is neither a problem nor
            // counted as done.
            if (!placed[i])
                continue;
            while (ready.empty()) {
                // Woken for a group of outcomes: one wake-up per file costs more than its read.
                const qint64 waiting = queue.submitted() - queue.taken();
                // Waits for about half of what is outstanding: 128 gives 64, 3 gives 1. The lower
                // bound of 1 matters when a single job is left, since 1 / 2 is 0; ready is empty
                // here, so row i's own outcome is still to come.
                QFuture<void> arrived = queue.arrival(std::clamp<qint64>(waiting / 2, 1, kProbeWindow / 2));
                co_await arrived;
                for (auto &outcome : queue.take())
                    ready.push_back(std::move(outcome.second));
            }
            const CopyProbe probe = std::move(ready.front());
            ready.pop_front();
            // Counted before the Outside test, because the outcome has been used either way;
            // otherwise the window would shrink by one for every such row.
            ++consumed;
            if (probe.state == ProbeState::Outside)
                continue;
            const QString &path = placed[i]->path;
            // Rows without a place and Outside rows are left out, so done can finish below total.
            ++done;
            if (onProgress)
                onProgress(done, total);
            switch (probe.state) {
            case ProbeState::Missing:
                problems.append(Problem{row.copyId, path, true, row.copy, row.status});
                log(QStringLiteral("⚠️ FILE MANCANTE: ") + row.name + QStringLiteral("  path=") + path);
                break;
            case ProbeState::Other:
                problems.append(Problem{row.copyId, path, false, row.copy, row.status});
                log(QStringLiteral("⚠️ IMPRONTA ERRATA: ") + row.name + QStringLiteral("\n  path=") + path
                    + QStringLiteral("\n  attesa=") + row.hash.left(8) + QStringLiteral(" trovata=")
                    + probe.found.left(8));
                break;
            case ProbeState::Good:
                goodPaths.append(GoodCopy{path, row.copy});
                break;
            case ProbeState::Outside:
            // Nothing was proven about this copy, so it is neither reported as a problem nor
            // offered as a source for a repair.
            case ProbeState::Neither:
                break;
            }
        }
        try {
            // Issues are built only after the whole group has been read, because the good copy may
            // be on a later row than the bad one.
            for (const Problem &problem : problems) {
                CopyIssue issue;
                issue.hash = first.hash;
                issue.name = first.name;
                issue.copyId = problem.copyId;
                issue.path = problem.path;
                issue.phoneHasCopy = phoneHasCopy;
                issue.missing = problem.missing;
                issue.copy = problem.copy;
                issue.fileId = first.fileId;
                issue.status = problem.status;
                issue.removedByUser = history.removedByUser(issue.hash, issue.copyId, issue.path);
                for (const GoodCopy &good : goodPaths) {
                    // Two rows can name the same path, and a file cannot be restored from itself.
                    // The first good copy at another path is taken.
                    if (good.path != problem.path) {
                        issue.goodPath = good.path;
                        issue.goodCopy = good.copy;
                        break;
                    }
                }
                // Added and announced before the removal test, so copies removed by the user still
                // appear in the summary although no file issue is recorded for them.
                result.append(issue);
                if (onFound)
                    onFound(result.size());
                if (issue.removedByUser) {
                    log(QStringLiteral("[retroVerify] copia rimossa dall'utente, non si ripristina: ") + issue.path);
                    continue;
                }
                unrecorded.append(FileIssue{issue.hash, issue.name,
                    issue.missing ? QStringLiteral("fileMissing") : QStringLiteral("hashMismatch"),
                    fileIssueTimestamp(), issue.path});
            }
            // One write at a time, in order; what is found meanwhile goes with the next.
            if (!unrecorded.isEmpty() && (!recording || recording->isReady())) {
                // The write has already finished; awaiting it lets an exception from it surface
                // here instead of being lost.
                if (recording)
                    co_await std::move(*recording);
                // The exchange empties the list as it hands it over, so no issue is written twice
                // and new ones collect for the next write.
                recording.emplace(recordIssues(services.catalogue, std::exchange(unrecorded, {})));
            }
        } catch (const std::exception &error) {
            log(QStringLiteral("[retroVerify] errore: ") + errorText(error));
            co_return result;
        }
    }
    try {
        // The write under way ends before the last batch starts, which keeps the writes one at a
        // time. A failure here is only logged: the findings are still returned.
        if (recording)
            co_await std::move(*recording);
        if (!unrecorded.isEmpty()) {
            QCoro::Task<> last = recordIssues(services.catalogue, std::exchange(unrecorded, {}));
            co_await std::move(last);
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("[retroVerify] errore: ") + errorText(error));
    }
    co_return result;
}

// Handles the issues one after another; an error is logged and the next issue goes on. Lost and
// removed issues are passed over but still report progress. The count covers copies that were
// restored, emptied for a new request, or found good again, and the progress callback receives
// that count, not the number of issues handled.
QCoro::Task<qint64> retroApply(
    IntegrityServices services, QList<CopyIssue> issues, std::function<void(qint64 done, qint64 total)> onProgress)
{
    qint64 count = 0;
    const qint64 total = issues.size();
    CopyPlaces places(services.volumeRoots);
    // Loaded at the first issue that needs it, then kept for the rest of the run.
    std::optional<RemovalHistory> history;
    for (const CopyIssue &issue : issues) {
        const RepairAction action = issue.action();
        // Stays empty until the path is about to be changed, so the closing hold below runs only
        // for paths that were touched, whether or not the repair succeeded.
        QString heldPath;
        try {
            if (action == RepairAction::repair || action == RepairAction::reRequest) {
                if (!services.catalogue)
                    throw StepError(QStringLiteral("catalogo non aperto"));
                // A copy the user removed since the check is not brought back either.
                if (!history) {
                    QCoro::Task<RemovalHistory> loading = loadRemovalHistory(services.catalogue);
                    history = co_await std::move(loading);
                }
                if (history->removedByUser(issue.hash, issue.copyId, issue.path))
                    throw StepError(QStringLiteral("copia rimossa dall'utente, non si ripristina: ") + issue.path);
                // The finding may be stale: prove it again right before acting.
                const std::optional<CopyPlace> place = co_await places.placeOf(issue.copy);
                if (!place)
                    throw StepError(QStringLiteral("disco non collegato o diverso: ") + issue.path);
                const CopyProbe now = co_await probeCopyOnWorker(*place, issue.hash);
                // The copy has come right since the check, so only the recorded issue is dropped
                // and the disk is left as it is.
                if (now.state == ProbeState::Good) {
                    co_await dropIssues(services.catalogue, issue.hash);
                    ++count;
                } else if (now.state == ProbeState::Outside || now.state == ProbeState::Neither) {
                    // What is at the path could not be established, so nothing there is moved or
                    // overwritten.
                    throw StepError(
                        now.error.isEmpty() ? QStringLiteral("posizione non verificata: ") + place->path : now.error);
                } else {
                    CopyProbe good;
                    QString source;
                    if (action == RepairAction::repair) {
                        std::optional<CopyPlace> goodPlace;
                        // The source is proven again too, as it may have changed or gone since the
                        // check. This happens before the damaged file is touched, so a bad source
                        // costs nothing.
                        if (issue.goodCopy)
                            goodPlace = co_await places.placeOf(*issue.goodCopy);
                        if (goodPlace)
                            good = co_await probeCopyOnWorker(*goodPlace, issue.hash);
                        if (!goodPlace || good.state != ProbeState::Good)
                            throw StepError(
                                QStringLiteral("copia buona non verificata: ") + issue.goodPath.value_or(QString()));
                        source = good.realPath;
                    }
                    heldPath = place->path;
                    hold(services, heldPath);
                    // The copy reads as missing from before its bytes change until the
                    // repair ends, so a stop half-way leaves no row claiming bytes that
                    // are not there.
                    QCoro::Task<QString> beginning = beginCopyRepair(services.catalogue,
                        action == RepairAction::repair ? RepairKind::Restore : RepairKind::ReRequest, issue.copyId,
                        issue.fileId, issue.hash, place->path, issue.status);
                    // Names the open repair. The branches below hand it to endCopyRepair with the
                    // outcome: Unchanged, Restored, StaysMissing or Emptied.
                    const QString record = co_await std::move(beginning);
                    // Only a file with other bytes needs moving; for a missing one the path is
                    // already free.
                    if (now.state == ProbeState::Other) {
                        if (services.moveToTrash)
                            co_await services.moveToTrash(place->path);
                        // The disk decides whether the move worked, not the call. If something is
                        // still there, or no moveToTrash was given, the repair ends as Unchanged
                        // and nothing is written over the file.
                        if (!nothingAt(place->path)) {
                            QCoro::Task<> ending
                                = endCopyRepair(services.catalogue, record, issue.copyId, RepairEnd::Unchanged);
                            co_await std::move(ending);
                            throw StepError(QStringLiteral("spostamento nel Cestino non riuscito"));
                        }
                        reachRemovalStep(RemovalStep::BytesMoved);
                    }
                    if (action == RepairAction::repair) {
                        const QString folder = QFileInfo(place->path).absolutePath();
                        SafeWriteResult written;
                        // The folder may have gone together with the file. mkpath also succeeds
                        // when the folder is already there.
                        if (QDir().mkpath(folder)) {
                            SafeWriteOptions options;
                            // Makes the writer compare the result with the catalogue's hash; a
                            // difference comes back as Mismatch and counts as a failed repair.
                            options.expectedFingerprint = issue.hash;
                            options.writer = services.writer;
                            written = co_await writeOnWorker(source, place->path, options);
                        } else {
                            written.error = QStringLiteral("cartella non creata: ") + folder;
                        }
                        reachRemovalStep(RemovalStep::BytesMoved);
                        // The record is closed before a failure is thrown, so a failed write
                        // leaves the row marked missing and not a repair still open.
                        QCoro::Task<> ending = endCopyRepair(services.catalogue, record, issue.copyId,
                            written.written() ? RepairEnd::Restored : RepairEnd::StaysMissing);
                        co_await std::move(ending);
                        if (!written.written())
                            throw StepError(writeFailure(written));
                        co_await dropIssues(services.catalogue, issue.hash);
                    } else {
                        // No good bytes have arrived on this path, so unlike a restore it does not
                        // drop the recorded issue.
                        QCoro::Task<> ending
                            = endCopyRepair(services.catalogue, record, issue.copyId, RepairEnd::Emptied);
                        co_await std::move(ending);
                    }
                    ++count;
                }
            }
        } catch (const std::exception &error) {
            log(QStringLiteral("[retroApply] errore su ") + issue.name + QStringLiteral(": ") + errorText(error));
        }
        // Writing a large file can outlast the first hold, so the period starts again from the end
        // of the work.
        if (!heldPath.isEmpty())
            hold(services, heldPath);
        if (onProgress)
            onProgress(count, total);
    }
    co_return count;
}

// Clears the rows of one hash so that the file can be asked for again. All copies are judged first
// and only then changed, because a single good copy cancels the whole request. Errors are logged
// and not passed on.
QCoro::Task<> reRequestFile(IntegrityServices services, QString hash)
{
    try {
        if (!services.catalogue)
            throw StepError(QStringLiteral("catalogo non aperto"));
        const CustomSelect select = customSelect(*services.catalogue,
            QStringLiteral("SELECT fc.id AS fc_id, fc.file_id AS file_id, fc.status AS status, fc.path AS path, "
                           "fc.volume_id AS volume_id, fc.device_id AS device_id, v.scan_from AS scan_from, "
                           "v.root_path AS root_path, v.serial_number AS serial_number FROM copies fc JOIN files mf "
                           "ON mf.id = fc.file_id LEFT JOIN volumes v ON v.id = fc.volume_id WHERE mf.hash = ? "
                           "ORDER BY fc.id"),
            {SqlVariable::withString(hash)});
        const std::vector<ResultRow> rows = co_await selectRows(select);
        CopyPlaces places(services.volumeRoots);
        // The rows are sorted three ways: emptied need only their row cleared, damaged have a file
        // to move first, and left are copies whose state could not be settled and which stay as
        // they are.
        QList<qint64> emptied;
        QStringList left;
        struct Damaged {
            qint64 copyId = 0;
            qint64 fileId = 0;
            qint64 status = 0;
            QString path;
        };
        QList<Damaged> damaged;
        for (const ResultRow &row : rows) {
            const qint64 copyId = readColumn<qint64>(row, u"fc_id");
            const StoredCopy copy = storedCopyOf(hash, row);
            const QString deviceId = readOptionalColumn<QString>(row, u"device_id").value_or(QString());
            // Copies on other devices and rows without a path have nothing to read here, so their
            // rows are cleared without a probe.
            if (!isComputerCopy(copy.volumeId, deviceId) || copy.path.isEmpty()) {
                emptied.append(copyId);
                continue;
            }
            const std::optional<CopyPlace> place = co_await places.placeOf(copy);
            // A disk that is not connected may still hold good bytes, so its row keeps its path.
            if (!place) {
                left.append(copy.path);
                continue;
            }
            const CopyProbe probe = co_await probeCopyOnWorker(*place, hash);
            switch (probe.state) {
            case ProbeState::Good:
                log(QStringLiteral("[reRequest] copia integra presente, nessuna richiesta: ") + place->path);
                // Nothing has been changed at this point, even if earlier rows were found damaged.
                co_return;
            case ProbeState::Missing:
                emptied.append(copyId);
                break;
            case ProbeState::Other:
                damaged.append({copyId, readColumn<qint64>(row, u"file_id"),
                    readOptionalColumn<qint64>(row, u"status").value_or(0), place->path});
                break;
            case ProbeState::Outside:
            case ProbeState::Neither:
                left.append(place->path);
                break;
            }
        }
        for (const Damaged &copy : damaged) {
            hold(services, copy.path);
            // Missing from before the bytes move to after the row is emptied.
            QCoro::Task<QString> beginning = beginCopyRepair(
                services.catalogue, RepairKind::ReRequest, copy.copyId, copy.fileId, hash, copy.path, copy.status);
            const QString record = co_await std::move(beginning);
            if (services.moveToTrash)
                co_await services.moveToTrash(copy.path);
            hold(services, copy.path);
            // Looks at the disk instead of relying on the move. A file that is still there ends as
            // Unchanged and is logged with those left alone.
            const bool gone = nothingAt(copy.path);
            if (gone)
                reachRemovalStep(RemovalStep::BytesMoved);
            QCoro::Task<> ending = endCopyRepair(
                services.catalogue, record, copy.copyId, gone ? RepairEnd::Emptied : RepairEnd::Unchanged);
            co_await std::move(ending);
            if (!gone)
                left.append(copy.path);
        }
        for (const QString &path : left)
            log(QStringLiteral("[reRequest] copia non verificabile, lasciata: ") + path);
        // Damaged copies are not in this list: their rows were already settled by endCopyRepair.
        if (emptied.isEmpty())
            co_return;
        // One transaction for all the rows, so an error clears none of them. The status written is
        // the one retroVerify does not count as a copy on the phone.
        QCoro::Task<> update = runInTransaction(*services.catalogue, [emptied](TransactionHandle &tx) -> QCoro::Task<> {
            for (const qint64 copyId : emptied)
                co_await executeSql(
                    tx, QStringLiteral("UPDATE copies SET status = 2, path = '' WHERE id = ?"), sqlArgs(copyId));
        });
        co_await std::move(update);
    } catch (const std::exception &error) {
        log(QStringLiteral("[reRequest] errore: ") + errorText(error));
    }
}

// Counts the issues per action, then adds a row for each action that occurs, in the order repair,
// request, lost, removed. An empty list gives allIntact and no rows.
VerifySummary verifySummary(const AppLocalizations &texts, const QList<CopyIssue> &issues)
{
    VerifySummary summary;
    summary.allIntact = issues.isEmpty();
    struct GroupCount {
        qsizetype size = 0;
        qsizetype missing = 0;
    };
    // Indexed by the numeric value of RepairAction, so its four values must stay within 0 to 3; a
    // further action needs a larger array.
    GroupCount counts[4];
    QStringList lostLines;
    for (const CopyIssue &issue : issues) {
        const RepairAction action = issue.action();
        GroupCount &group = counts[int(action)];
        ++group.size;
        if (issue.missing)
            ++group.missing;
        // Names are collected in the order of the issues and stop at the limit, while the group's
        // size goes on counting.
        if (action == RepairAction::lost && lostLines.size() < kLostNamesShown)
            lostLines << QStringLiteral("• ") + issue.name
                    + (issue.missing ? QString() : texts.fingerprintSuffixText());
    }
    const auto suffix = [&texts](const GroupCount &group) {
        const qsizetype wrong = group.size - group.missing;
        // The breakdown appears only for a mixed group: 5 issues with 2 missing give 2 and 3,
        // while 5 missing out of 5 give an empty suffix.
        return group.missing >= 1 && wrong >= 1 ? texts.missingAndWrongFingerprintText(group.missing, wrong)
                                                : QString();
    };
    const GroupCount &repair = counts[int(RepairAction::repair)];
    const GroupCount &reRequest = counts[int(RepairAction::reRequest)];
    const GroupCount &lost = counts[int(RepairAction::lost)];
    const GroupCount &removed = counts[int(RepairAction::removed)];
    if (repair.size > 0)
        summary.rows.append(
            {VerifyRowKind::repair, texts.copiesRepairableFromDiskText(repair.size, suffix(repair)), {}});
    if (reRequest.size > 0)
        summary.rows.append(
            {VerifyRowKind::reRequest, texts.filesToRequestFromDeviceText(reRequest.size, suffix(reRequest)), {}});
    if (lost.size > 0) {
        QString names = lostLines.join(QLatin1Char('\n'));
        // With 13 lost files, 10 names are listed and the added text speaks of 3 more.
        if (lost.size > kLostNamesShown)
            names += texts.andMoreText(lost.size - kLostNamesShown);
        summary.rows.append({VerifyRowKind::lost, texts.filesWithNoGoodCopyText(lost.size, suffix(lost)), names});
    }
    if (removed.size > 0)
        summary.rows.append({VerifyRowKind::removed, texts.copiesRemovedByUserText(removed.size), {}});
    // The same two actions that retroApply works on; 4 to repair and 3 to request give 7, whatever
    // the number of lost or removed ones.
    summary.fixable = repair.size + reRequest.size;
    return summary;
}

} // namespace corvanta
