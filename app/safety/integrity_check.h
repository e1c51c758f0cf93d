#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "safety/verified_copy.h"
#include "volumes/safe_write.h"

namespace corvanta {

class AppLocalizations;
class CatalogueDatabase;

// What Proceed does with an issue; derived, never stored.
enum class RepairAction {
    repair, // restore the copy from a proved copy of the same file
    reRequest, // drop the damaged copy so that the phone sends the file again
    lost, // no good copy and no phone copy: listed only
    removed, // the user removed this copy (or the phone had the file trashed): listed, never restored
};
// "_RepairAction.repair", ...
QString repairActionText(RepairAction action);

// One damaged or missing computer copy found by the check.
struct CopyIssue {
    QString hash;
    QString name;
    qint64 copyId = 0;
    QString path; // the absolute path tested
    std::optional<QString> goodPath; // a copy of the same file that passed in the same run
    bool phoneHasCopy = false;
    bool missing = false; // else found with another fingerprint
    bool removedByUser = false; // the removals' history names this copy or place
    qint64 fileId = 0;
    qint64 status = 0;

    // The stored forms Proceed proves again before it acts.
    StoredCopy copy;
    std::optional<StoredCopy> goodCopy;

    RepairAction action() const;
};

// What the check and the repair use of the program around them.
struct IntegrityServices {
    std::shared_ptr<CatalogueDatabase> catalogue;
    VolumeRootMap volumeRoots;
    // The system Trash; success is judged by what is left at the path.
    std::function<QCoro::Task<bool>(QString path)> moveToTrash;
    // Watchers drop their events on the path until then (monotonic ms).
    std::function<void(QString path, qint64 untilMs)> holdWatchedPath;
    // Tests: the writer of the restored bytes.
    SafeWriteWriter writer;
};

// A path stays held this long after the last step on it.
inline constexpr qint64 kHoldAfterRepairMs = 5'000;

// Tests every computer copy on a mounted disk, in catalogue order (file id, copy id);
// records each problem as a file issue. `onFound` gets the issues found so far,
// `onProgress` the copies tested and the copies that count.
QCoro::Task<QList<CopyIssue>> retroVerify(IntegrityServices services, std::function<void(qsizetype)> onFound,
    std::function<void(qint64 done, qint64 total)> onProgress);
// Applies each issue's action after proving it again; answers how many were repaired,
// re-requested or found intact meanwhile.
QCoro::Task<qint64> retroApply(
    IntegrityServices services, QList<CopyIssue> issues, std::function<void(qint64 done, qint64 total)> onProgress);

// Makes the phone send a file again: intact computer copy → nothing changes;
// otherwise damaged copies go to the Trash and the rows of the phone's copies and of
// the copies proved gone are emptied. Copies that cannot be proved keep their rows.
QCoro::Task<> reRequestFile(IntegrityServices services, QString hash);

// One line of the summary view.
enum class VerifyRowKind {
    repair,
    reRequest,
    lost,
    removed
};
struct VerifySummaryRow {
    VerifyRowKind kind = VerifyRowKind::lost;
    QString text;
    QString names; // the lost group's list (monospaced); empty for the others
};
struct VerifySummary {
    bool allIntact = false;
    QList<VerifySummaryRow> rows;
    qsizetype fixable = 0; // issues of the repair and re-request groups
};
VerifySummary verifySummary(const AppLocalizations &texts, const QList<CopyIssue> &issues);

} // namespace corvanta
