#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <sys/types.h>

#include "core/path_service.h"
#include "safety/verified_copy.h"

namespace corvanta {

class SqlExecutor;
class SqliteConnection;

// One row of `copies` with what proving it needs.
struct CopyRecord {
    qint64 id = 0;
    qint64 fileId = 0;
    QString hash;
    QString name;
    QString deviceId;
    qint64 status = 0;
    bool onBackup = false; // on a volume flagged as a backup disk
    StoredCopy stored;

    // On a volume, or received from the phone outside every volume.
    bool isComputerCopy() const;
};

// The same bytes on disk, whichever row names them.
struct PhysicalFile {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const PhysicalFile &, const PhysicalFile &) = default;
};
size_t qHash(const PhysicalFile &file, size_t seed = 0);

// A copy as it stands now.
struct CopyState {
    CopyCheck check = CopyCheck::NoFile;
    QString path; // as resolved from the catalogue
    QString realPath; // once verified
    bool diskVerified = false;
    std::optional<PhysicalFile> file; // once verified
    bool phoneCopy = false; // a phone's or the cloud's copy: never proved here
};

enum class RemovalMethod {
    Trash, // the freedesktop Trash of the copy's own file system
    Unlink, // gone for good: only where the user asked for it ("Everywhere")
};

// One copy to give up, with what must hold for it to go.
struct GiveUpRequest {
    qint64 copyId = 0;
    // The copy the user keeps instead: it must be proved now, be other bytes than the
    // copy given up, and not have been given up earlier in the run.
    std::optional<qint64> keptCopyId;
    // Without a kept copy, some other copy of the file must be proved, unless the user
    // confirmed giving up the last copies.
    bool lastCopyAllowed = false;
    // The file row and its tags go once no copy row of the file is left.
    bool dropFileRowWithLast = false;
    RemovalMethod method = RemovalMethod::Trash;
};

enum class GiveUpOutcome {
    Removed, // moved out of the way; its rows and those naming the same bytes are gone
    AlreadyAbsent, // nothing at its place on its own disk: its row is gone
    NoRow, // the row no longer exists
    NotConnected, // its disk is absent, or another disk answers at its root
    Refused, // not this copy's bytes at its place, or a phone's copy
    KeptCopyFailed, // the copy kept is missing, changed or given up
    LastCopy, // no other copy proved: kept without the user's confirmation
    Failed, // the move left the file where it was
};

struct GiveUpResult {
    GiveUpOutcome outcome = GiveUpOutcome::NoRow;
    QString path;
    QString reason; // for the log: why it stayed
    CopyRecord copy; // as read, when there was a row
    QList<qint64> rowsGone;
};

// The steps a kill can fall between; tests stop the program there.
enum class RemovalStep {
    Recorded, // a file-level intent (a pending deletion) is written
    Intent, // the copy's intent and its rows' status are written
    BytesMoved,
    RowsSettled,
    FileRowsSettled,
};
using RemovalStepHook = std::function<void(RemovalStep)>;
void setRemovalStepHook(RemovalStepHook hook);
void reachRemovalStep(RemovalStep step);

// Every removal of a copy of the user's file goes through one of these runs. A copy
// goes only when, at that moment, it is proved to be the catalogue's copy and another
// copy of the same file (the one kept, or any) is proved and not given up earlier in
// the run, unless the user confirmed giving up the last copies. Its intent is written
// before the bytes move (rows marked missing), its rows settle after; rows naming the
// same bytes through another volume go with it.
class CopyRemoval final {
public:
    struct Services {
        std::shared_ptr<const SqlExecutor> db;
        VolumeRootMap volumeRoots;
        std::function<QCoro::Task<bool>(QString path)> moveToTrash;
    };
    explicit CopyRemoval(Services services);

    QCoro::Task<GiveUpResult> giveUp(GiveUpRequest request);

    // Reads and proves copies of the run's disks.
    QCoro::Task<std::optional<CopyRecord>> readCopy(qint64 copyId);
    QCoro::Task<QList<CopyRecord>> readCopiesOfFile(qint64 fileId);
    QCoro::Task<CopyState> prove(CopyRecord copy);
    // Some copy of the file other than those listed is proved now and not given up.
    QCoro::Task<bool> hasProvedSurvivor(qint64 fileId, QSet<qint64> leaving);

    bool givenUp(qint64 copyId) const { return m_givenUp.contains(copyId); }
    // The place of the copy the last giveUp worked on, for a failure's log line.
    const QString &currentPath() const { return m_currentPath; }
    const VolumeRootMap &volumeRoots() const { return m_disks.volumeRoots(); }

private:
    QCoro::Task<QString> keptCopyProblem(qint64 keptCopyId, PhysicalFile leaving);
    QCoro::Task<bool> survivorExists(const CopyRecord &copy, PhysicalFile leaving);

    Services m_services;
    DiskCheck m_disks;
    QSet<qint64> m_givenUp;
    QSet<PhysicalFile> m_givenUpFiles;
    QString m_currentPath;
};

// The tables of the removals' own records, made when missing: the intents and history
// of removed copies, the tags kept of files forgotten until they return, the copy id
// before which a pending deletion's copies were catalogued.
void ensureRemovalTables(SqliteConnection &db);

// A pending deletion "everywhere" recorded (first request time kept), with the copy id
// after which a copy of the file counts as brought back.
void recordPendingDeletion(SqliteConnection &db, const QString &hash, qint64 now);

// A repair (or re-request) about to touch a damaged or missing copy: the copy reads as
// missing from before its bytes change until the repair ends. Answers the record's id.
enum class RepairKind {
    Restore, // good bytes are written back at the copy's place
    ReRequest, // the damaged bytes go and the row is emptied for the phone to send again
};
QCoro::Task<QString> beginCopyRepair(std::shared_ptr<const SqlExecutor> db, RepairKind kind, qint64 copyId,
    qint64 fileId, QString hash, QString path, qint64 oldStatus);
// The repair's end: a restored copy gets its status back; a re-requested one keeps
// status 2 and an empty path; a failed one stays as the bytes left it.
enum class RepairEnd {
    Restored,
    Emptied,
    Unchanged, // nothing moved: the status comes back
    StaysMissing,
};
QCoro::Task<> endCopyRepair(std::shared_ptr<const SqlExecutor> db, QString record, qint64 copyId, RepairEnd end);

// At start: what a removal or repair stopped in the middle of is settled. Bytes gone:
// the rows go. Bytes still there: the rows come back. A repair whose bytes carry the
// fingerprint gets its status back. A disk that is absent keeps the rows marked
// missing until a later start can tell.
QCoro::Task<> recoverUnfinishedRemovals(std::shared_ptr<const SqlExecutor> db);

// Whether the user removed a copy at this place, or the phone had the file moved to
// the Trash: such a copy is never restored.
struct RemovalHistory {
    QSet<qint64> copyIds;
    QSet<QString> paths;
    QSet<QString> trashedHashes;
    bool removedByUser(const QString &hash, qint64 copyId, const QString &path) const;
};
QCoro::Task<RemovalHistory> loadRemovalHistory(std::shared_ptr<const SqlExecutor> db);

} // namespace corvanta
