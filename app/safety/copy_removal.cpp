// The one road by which a copy of the user's file leaves a disk: proved, with another
// copy proved beside it, its intent written before the bytes move and its rows (and
// every row naming the same bytes) settled after.
#include "safety/copy_removal.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "safety/copy_proof.h"
#include "volumes/content_fingerprint.h"

namespace corvanta {
namespace {

// A local static, so the hook exists from its first use; it starts empty, and reachRemovalStep
// then does nothing.
RemovalStepHook &stepHook()
{
    static RemovalStepHook hook;
    return hook;
}

// Stops before the WHERE clause, which the two readers add. The inner join drops a copy whose file
// row is gone, while the outer one keeps copies that belong to no volume.
const QString kCopyColumns = QStringLiteral(
    "SELECT fc.id AS id, fc.file_id AS file_id, fc.path AS path, fc.status AS status, fc.volume_id AS volume_id, "
    "fc.device_id AS device_id, v.scan_from AS scan_from, v.root_path AS root_path, "
    "v.serial_number AS serial_number, v.is_backup AS is_backup, mf.hash AS hash, mf.name AS name "
    "FROM copies fc JOIN files mf ON mf.id = fc.file_id LEFT JOIN volumes v ON v.id = fc.volume_id ");

// Expects the column names of kCopyColumns. A copy outside every volume has a null is_backup and
// so counts as not on a backup.
CopyRecord recordOf(const ResultRow &row)
{
    CopyRecord copy;
    copy.id = readColumn<qint64>(row, u"id");
    copy.fileId = readColumn<qint64>(row, u"file_id");
    copy.hash = readOptionalColumn<QString>(row, u"hash").value_or(QString());
    copy.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    copy.deviceId = readOptionalColumn<QString>(row, u"device_id").value_or(QString());
    copy.status = readOptionalColumn<qint64>(row, u"status").value_or(0);
    copy.onBackup = readOptionalColumn<qint64>(row, u"is_backup").value_or(0) != 0;
    copy.stored = storedCopyOf(copy.hash, row);
    return copy;
}

std::vector<SqlVariable> idVariable(qint64 id)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withInt(id));
    return out;
}

// Device and inode together name the bytes whatever path leads to them, so two rows that reach one
// file by different mounts or links compare equal. stat follows links; an empty or unreadable path
// gives no value.
std::optional<PhysicalFile> physicalFileAt(const QString &path)
{
    struct stat facts { };
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &facts) != 0)
        return std::nullopt;
    return PhysicalFile{facts.st_dev, facts.st_ino};
}

// One row the intent covers, with the status it goes back to when the bytes stay.
struct IntentRow {
    qint64 copyId = 0;
    qint64 oldStatus = 0;
};

// The rows settled after the bytes moved, or put back when they did not.
void settle(SqliteConnection &db, const QString &op, const QList<IntentRow> &rows, bool gone, bool dropFile,
    qint64 fileId)
{
    // Putting back touches only rows still at status 2, so a status that another writer set in the
    // meantime is not overwritten.
    for (const IntentRow &row : rows) {
        if (gone)
            db.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), sqlArgs(row.copyId));
        else
            db.execute(QStringLiteral("UPDATE copies SET status = ? WHERE id = ? AND status = 2"),
                sqlArgs(row.oldStatus, row.copyId));
    }
    // The bytes stayed, so the record goes as well and the removal leaves no trace for
    // loadRemovalHistory to find.
    if (!gone) {
        db.execute(QStringLiteral("DELETE FROM copy_removals WHERE op = ?"), sqlArgs(op));
        return;
    }
    // Kept as done rather than deleted: loadRemovalHistory reads these rows to tell what the user
    // removed.
    db.execute(QStringLiteral("UPDATE copy_removals SET state = 'done' WHERE op = ?"), sqlArgs(op));
    if (!dropFile)
        return;
    // Counted after the deletions above, in the same transaction. If the removal covered two of a
    // file's three rows, the count is 1 and the file row stays with its tags.
    const std::vector<ResultRow> left
        = db.select(QStringLiteral("SELECT COUNT(*) AS cnt FROM copies WHERE file_id = ?"), sqlArgs(fileId));
    if (!left.empty() && readOptionalColumn<qint64>(left.front(), u"cnt").value_or(0) > 0)
        return;
    db.execute(QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(fileId));
    db.execute(QStringLiteral("DELETE FROM files WHERE id = ?"), sqlArgs(fileId));
}

// Where a recorded removal stands now.
enum class BytesNow {
    There, // the same bytes at the same place
    Gone, // nothing there (or other bytes), on the same disk
    Unknown, // the disk is absent: cannot tell
};

// Compares the device and inode recorded with the intent, not just the name. With device 5 and
// inode 70 recorded, finding 5/70 is There, 5/71 is Gone because another file took the name, and
// 6/70 is Unknown because another disk answers.
BytesNow bytesNow(const QString &realPath, qint64 device, qint64 inode)
{
    const QByteArray encoded = QFile::encodeName(realPath);
    struct stat facts { };
    if (::lstat(encoded.constData(), &facts) == 0) {
        if (qint64(facts.st_dev) == device && qint64(facts.st_ino) == inode)
            return BytesNow::There;
        return qint64(facts.st_dev) == device ? BytesNow::Gone : BytesNow::Unknown;
    }
    // A denied permission or a read error proves nothing about the file, so the removal stays
    // undecided.
    if (errno != ENOENT && errno != ENOTDIR)
        return BytesNow::Unknown;
    // With the path absent, the nearest folder that still exists tells whether the disk is there.
    // If that folder lies on the recorded device, the file is gone; if it is a bare mount point on
    // another device, the disk is merely away.
    QString current = QFileInfo(realPath).absolutePath();
    for (;;) {
        if (::stat(QFile::encodeName(current).constData(), &facts) == 0)
            return qint64(facts.st_dev) == device ? BytesNow::Gone : BytesNow::Unknown;
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            return BytesNow::Unknown;
        current = parent;
    }
}

// One row of copy_removals as read back at start. Rows with the same op belong to one removal and
// differ in copy id and old status.
struct RecordedRow {
    qint64 copyId = 0;
    qint64 fileId = 0;
    QString hash;
    QString kind;
    QString realPath;
    qint64 device = 0;
    qint64 inode = 0;
    qint64 oldStatus = 0;
    bool dropFile = false;
};

// The decision for one op, made off the catalogue's thread.
enum class Recovery {
    Settle, // bytes gone: rows go (a re-request keeps its row, emptied)
    PutBack, // bytes there: rows come back
    Restored, // a repair's bytes carry the fingerprint: status back
    StayMissing, // a repair's bytes are not there: the row stays missing
    Wait, // the disk is absent
};

// Looks only at the file system, so it can run on a worker. A repair is judged by content, since
// it may have put a new file with another inode at the path; the other kinds are judged by whether
// the recorded bytes are still there.
Recovery decide(const RecordedRow &row)
{
    const BytesNow now = bytesNow(row.realPath, row.device, row.inode);
    if (row.kind == QLatin1String("repair")) {
        if (now == BytesNow::Unknown)
            return Recovery::Wait;
        struct stat facts { };
        // lstat, so a link standing at the place is not followed, and anything but a regular file
        // is turned down before it is opened.
        if (::lstat(QFile::encodeName(row.realPath).constData(), &facts) != 0 || !S_ISREG(facts.st_mode))
            return Recovery::StayMissing;
        try {
            return fileFingerprintSync(row.realPath, qint64(facts.st_size)) == row.hash ? Recovery::Restored
                                                                                         : Recovery::StayMissing;
        } catch (const FingerprintError &) {
            // A file that cannot be read proves no repair, so its copy stays missing.
            return Recovery::StayMissing;
        }
    }
    switch (now) {
    case BytesNow::There:
        return Recovery::PutBack;
    case BytesNow::Gone:
        return Recovery::Settle;
    case BytesNow::Unknown:
        break;
    }
    return Recovery::Wait;
}

} // namespace

// The same rule as the free isComputerCopy in copy_proof.cpp; a change to one must be made to the
// other.
bool CopyRecord::isComputerCopy() const
{
    return stored.volumeId.has_value() || deviceId == QLatin1String("pc_local");
}

// Lets PhysicalFile be an element of QSet. It uses exactly the device and the inode, so two values
// for one file land on the same hash.
size_t qHash(const PhysicalFile &file, size_t seed)
{
    return ::qHash(quint64(file.device), seed) ^ ::qHash(quint64(file.inode), seed);
}

// An empty hook turns the calls off again.
void setRemovalStepHook(RemovalStepHook hook)
{
    stepHook() = std::move(hook);
}

// Called once a step is behind: Intent when the record is stored, BytesMoved when the place has
// been looked at again, even if the file is still there, and RowsSettled when the rows are
// written.
void reachRemovalStep(RemovalStep step)
{
    if (stepHook())
        stepHook()(step);
}

// Can be repeated at will, so the transactions that need these tables call it first. The files
// table must exist by then, as SQLite refuses a trigger on a table it does not know.
void ensureRemovalTables(SqliteConnection &db)
{
    // One row per copy covered, tied together by op. path is the place the catalogue row led to
    // and real_path the one whose bytes move; old_status and drop_file let a removal cut short be
    // finished or undone after a restart.
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS copy_removals (id INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT NOT NULL, "
        "kind TEXT NOT NULL, state TEXT NOT NULL, copy_id INTEGER NOT NULL, file_id INTEGER NOT NULL, "
        "hash TEXT NOT NULL, path TEXT NOT NULL, real_path TEXT NOT NULL, device INTEGER NOT NULL, "
        "inode INTEGER NOT NULL, old_status INTEGER NOT NULL, drop_file INTEGER NOT NULL DEFAULT 0, "
        "at INTEGER NOT NULL)"));
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS pending_deletion_floors (hash TEXT PRIMARY KEY, copy_floor INTEGER NOT NULL)"));
    // Holds tags and descriptions by hash, for files that left the catalogue. The trigger below
    // deletes a hash's entries once the new file row has them, so one set comes back once.
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS kept_annotations (hash TEXT NOT NULL, kind TEXT NOT NULL, "
                              "value TEXT NOT NULL, kept_at INTEGER NOT NULL, PRIMARY KEY (hash, kind, value))"));
    // Whichever writer catalogues the file again (scan, phone, merge), its tags and
    // description come back with it. Guarded inserts: an upsert's policy would override
    // an OR IGNORE here.
    db.execute(QStringLiteral(
        "CREATE TRIGGER IF NOT EXISTS kept_annotations_return AFTER INSERT ON files "
        "WHEN EXISTS (SELECT 1 FROM kept_annotations WHERE hash = NEW.hash) BEGIN "
        "INSERT INTO tags (file_id, tag) SELECT NEW.id, k.value FROM kept_annotations k WHERE k.hash = NEW.hash "
        "AND k.kind = 'tag' AND NOT EXISTS (SELECT 1 FROM tags t WHERE t.file_id = NEW.id AND t.tag = k.value); "
        "UPDATE files SET description = (SELECT k.value FROM kept_annotations k WHERE k.hash = NEW.hash AND "
        "k.kind = 'description' LIMIT 1) WHERE id = NEW.id AND (description IS NULL OR description = '') AND "
        "EXISTS (SELECT 1 FROM kept_annotations k WHERE k.hash = NEW.hash AND k.kind = 'description'); "
        "DELETE FROM kept_annotations WHERE hash = NEW.hash; END"));
}

// Stores the request and the highest copy id known at that moment. A second request for the same
// hash changes neither, so the first time and the first floor stand. The pending_deletions table
// itself is not created here.
void recordPendingDeletion(SqliteConnection &db, const QString &hash, qint64 now)
{
    // Must come before the floor is read: creating copy_removals with AUTOINCREMENT also makes
    // SQLite create sqlite_sequence, which the query below names.
    ensureRemovalTables(db);
    db.execute(
        QStringLiteral("INSERT OR IGNORE INTO pending_deletions (hash, requested_at) VALUES (?, ?)"), sqlArgs(hash, now));
    // Copy ids only grow: a copy catalogued after this request has a greater one.
    db.execute(QStringLiteral("INSERT OR IGNORE INTO pending_deletion_floors (hash, copy_floor) VALUES (?, "
                              "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'copies'), "
                              "(SELECT MAX(id) FROM copies), 0))"),
        sqlArgs(hash));
}

// m_disks is built from the roots already moved into m_services, not from the emptied parameter,
// so m_services has to be declared first in the class. One object serves one run: what it gave up
// is remembered and no longer counts as a surviving copy.
CopyRemoval::CopyRemoval(Services services)
    : m_services(std::move(services))
    , m_disks(m_services.volumeRoots)
{ }

// Gives no value when the copy is gone, and also when its file row is, because of the inner join.
QCoro::Task<std::optional<CopyRecord>> CopyRemoval::readCopy(qint64 copyId)
{
    QCoro::Task<std::optional<ResultRow>> reading = selectFirstOrNull(
        customSelect(*m_services.db, kCopyColumns + QStringLiteral("WHERE fc.id = ?"), idVariable(copyId)));
    const std::optional<ResultRow> row = co_await std::move(reading);
    if (!row)
        co_return std::nullopt;
    co_return recordOf(*row);
}

QCoro::Task<QList<CopyRecord>> CopyRemoval::readCopiesOfFile(qint64 fileId)
{
    QCoro::Task<std::vector<ResultRow>> reading = selectRows(customSelect(
        *m_services.db, kCopyColumns + QStringLiteral("WHERE fc.file_id = ? ORDER BY fc.id"), idVariable(fileId)));
    const std::vector<ResultRow> rows = co_await std::move(reading);
    QList<CopyRecord> copies;
    for (const ResultRow &row : rows)
        copies.append(recordOf(row));
    co_return copies;
}

// Finds out what stands at a copy's place at this moment and changes nothing. The answer ages at
// once, so giveUp proves the leaving copy and the one that stays anew for each request.
QCoro::Task<CopyState> CopyRemoval::prove(CopyRecord copy)
{
    CopyState state;
    // The computer cannot test a phone's copy. Its check is set to something other than Verified,
    // so the searches for a survivor do not count it, and phoneCopy lets giveUp name the true
    // reason.
    if (!copy.isComputerCopy()) {
        state.phoneCopy = true;
        state.check = CopyCheck::OtherContent;
        state.path = copy.stored.path;
        co_return state;
    }
    // A row without a path claims no file, so no disk has to be tested. giveUp wants diskVerified
    // before it believes that a file is absent.
    if (copy.stored.path.isEmpty()) {
        state.diskVerified = true;
        co_return state;
    }
    QCoro::Task<CopyVerdict> checking = verifiedCopyPath(copy.stored, m_disks);
    const CopyVerdict verdict = co_await std::move(checking);
    state.check = verdict.check;
    state.path = verdict.path;
    state.realPath = verdict.realPath;
    state.diskVerified = verdict.diskVerified;
    // The file may vanish between its check and this stat. Falling back to NoFile keeps the rule
    // that Verified comes with a file, on which the callers rely when they read *state.file
    // without a test.
    if (state.check == CopyCheck::Verified) {
        state.file = physicalFileAt(state.realPath);
        if (!state.file)
            state.check = CopyCheck::NoFile;
    }
    co_return state;
}

// An empty answer means that the kept copy holds; any other text is the reason that giveUp passes
// on. The copy is read and proved afresh, since it may have changed since the user chose it.
QCoro::Task<QString> CopyRemoval::keptCopyProblem(qint64 keptCopyId, PhysicalFile leaving)
{
    if (m_givenUp.contains(keptCopyId))
        co_return QStringLiteral("la copia tenuta è già stata tolta in questa rimozione");
    QCoro::Task<std::optional<CopyRecord>> reading = readCopy(keptCopyId);
    const std::optional<CopyRecord> kept = co_await std::move(reading);
    if (!kept)
        co_return QStringLiteral("la copia tenuta non è più nel catalogo");
    QCoro::Task<CopyState> proving = prove(*kept);
    const CopyState state = co_await std::move(proving);
    switch (state.check) {
    case CopyCheck::Verified:
        break;
    case CopyCheck::NoFile:
        co_return QStringLiteral("la copia tenuta non c'è più: ") + state.path;
    case CopyCheck::NotConnected:
    case CopyCheck::OtherDisk:
        co_return QStringLiteral("il disco della copia tenuta non è collegato: ") + state.path;
    case CopyCheck::OutsideFolder:
    case CopyCheck::OtherContent:
        co_return QStringLiteral("la copia tenuta non ha più questi byte: ") + state.path;
    }
    // Two rows can lead to one physical file, through another volume or a link. Such a kept copy
    // is no second copy, because its row would go together with the leaving one.
    if (*state.file == leaving)
        co_return QStringLiteral("la copia tenuta è lo stesso file fisico");
    // Catches a file already given up under another copy id, which the test on m_givenUp above
    // cannot see.
    if (m_givenUpFiles.contains(*state.file))
        co_return QStringLiteral("la copia tenuta è già stata tolta in questa rimozione");
    co_return QString();
}

// Tries the file's other copies by rising id and stops at the first that is proved, so the usual
// case reads little. Copies on phones do not count as survivors.
QCoro::Task<bool> CopyRemoval::survivorExists(const CopyRecord &copy, PhysicalFile leaving)
{
    QCoro::Task<QList<CopyRecord>> reading = readCopiesOfFile(copy.fileId);
    const QList<CopyRecord> others = co_await std::move(reading);
    for (const CopyRecord &other : others) {
        // These tests need no disk access, so they come before the proof, which may have to read
        // the file.
        if (other.id == copy.id || m_givenUp.contains(other.id) || !other.isComputerCopy())
            continue;
        QCoro::Task<CopyState> proving = prove(other);
        const CopyState state = co_await std::move(proving);
        if (state.check == CopyCheck::Verified && *state.file != leaving && !m_givenUpFiles.contains(*state.file))
            co_return true;
    }
    co_return false;
}

// Asks the same question for a whole group of copies that are to leave together, without removing
// anything. giveUp cannot answer it beforehand, as it sees one copy at a time.
QCoro::Task<bool> CopyRemoval::hasProvedSurvivor(qint64 fileId, QSet<qint64> leaving)
{
    QCoro::Task<QList<CopyRecord>> reading = readCopiesOfFile(fileId);
    const QList<CopyRecord> copies = co_await std::move(reading);
    QSet<PhysicalFile> leavingFiles;
    QList<CopyState> states;
    for (const CopyRecord &copy : copies) {
        QCoro::Task<CopyState> proving = prove(copy);
        states.append(co_await std::move(proving));
        // An entry is added for each copy, proved or not, because the loop below matches states to
        // copies by index.
        if (leaving.contains(copy.id) && states.last().file)
            leavingFiles.insert(*states.last().file);
    }
    // Needs a second pass because the leaving files must all be known first. If copy 7 leaves and
    // copy 3 reaches the same file by another path, copy 3 would look like a survivor while copy 7
    // was still unread.
    for (qsizetype i = 0; i < copies.size(); ++i) {
        const CopyState &state = states[i];
        if (leaving.contains(copies[i].id) || m_givenUp.contains(copies[i].id) || state.check != CopyCheck::Verified)
            continue;
        if (!leavingFiles.contains(*state.file) && !m_givenUpFiles.contains(*state.file))
            co_return true;
    }
    co_return false;
}

// Takes one copy off its disk in a fixed order: prove the copy, prove that another one stays,
// store the intent, move the bytes, look at the place again, settle the rows. The intent must be
// stored before the bytes move, since recoverUnfinishedRemovals has nothing else to go by after a
// crash. A refusal returns before the intent and leaves both disk and catalogue as they were.
QCoro::Task<GiveUpResult> CopyRemoval::giveUp(GiveUpRequest request)
{
    GiveUpResult result;
    m_currentPath.clear();
    QCoro::Task<std::optional<CopyRecord>> reading = readCopy(request.copyId);
    const std::optional<CopyRecord> read = co_await std::move(reading);
    if (!read)
        co_return result;
    const CopyRecord copy = *read;
    result.copy = copy;
    QCoro::Task<CopyState> proving = prove(copy);
    const CopyState state = co_await std::move(proving);
    result.path = state.path;
    // Falls back to the stored path when the proof resolved none, so that there is something to
    // show for a disk that is away.
    m_currentPath = state.path.isEmpty() ? copy.stored.path : state.path;
    const SqlExecutor &catalogue = *m_services.db;

    if (state.phoneCopy) {
        result.outcome = GiveUpOutcome::Refused;
        result.reason = QStringLiteral("copia del dispositivo");
        co_return result;
    }
    switch (state.check) {
    case CopyCheck::Verified:
        break;
    case CopyCheck::NoFile:
        // A missing file on a disk that did not pass its test may only mean that the disk is away,
        // so the row must stay.
        if (!state.diskVerified) {
            result.outcome = GiveUpOutcome::NotConnected;
            co_return result;
        }
        {
            // Nothing to move: only the row that claims it goes.
            const qint64 id = copy.id;
            // No intent is stored here: with no bytes to move, a crash leaves the row either whole
            // or gone.
            QCoro::Task<> deleting = runBulkTransaction<void>(catalogue, [id](SqliteConnection &db) {
                db.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), sqlArgs(id));
            });
            co_await std::move(deleting);
        }
        m_givenUp.insert(copy.id);
        result.rowsGone.append(copy.id);
        result.outcome = GiveUpOutcome::AlreadyAbsent;
        co_return result;
    case CopyCheck::NotConnected:
        result.outcome = GiveUpOutcome::NotConnected;
        co_return result;
    case CopyCheck::OtherDisk:
        result.outcome = GiveUpOutcome::NotConnected;
        result.reason = copyRefusalReason(state.check);
        co_return result;
    case CopyCheck::OutsideFolder:
    case CopyCheck::OtherContent:
        result.outcome = GiveUpOutcome::Refused;
        result.reason = copyRefusalReason(state.check);
        co_return result;
    }

    // A copy that is a link inside its folder: only the link goes, the bytes it names
    // stay with the rows that name them.
    struct stat linkFacts { };
    // Only the last part of the path counts. A file reached through a linked folder is not a link
    // here, and its real path is what moves.
    const bool isLink = ::lstat(QFile::encodeName(state.path).constData(), &linkFacts) == 0
        && S_ISLNK(linkFacts.st_mode);
    const QString moved = isLink ? state.path : state.realPath;
    // A link has an inode of its own, so giving it up does not put the file it points to among
    // those already given up. Reading *state.file is sound because the check was Verified.
    const PhysicalFile leaving = isLink ? PhysicalFile{linkFacts.st_dev, linkFacts.st_ino} : *state.file;
    // A named kept copy must itself hold; another good copy does not make up for it, and
    // lastCopyAllowed is not even asked. Without one, any proved survivor will do. Links skip both
    // tests, since their bytes stay.
    if (!isLink && request.keptCopyId) {
        QCoro::Task<QString> checking = keptCopyProblem(*request.keptCopyId, leaving);
        const QString problem = co_await std::move(checking);
        if (!problem.isEmpty()) {
            result.outcome = GiveUpOutcome::KeptCopyFailed;
            result.reason = problem;
            co_return result;
        }
    } else if (!isLink && !request.lastCopyAllowed) {
        QCoro::Task<bool> looking = survivorExists(copy, leaving);
        const bool survivor = co_await std::move(looking);
        if (!survivor) {
            result.outcome = GiveUpOutcome::LastCopy;
            result.reason = QStringLiteral("nessun'altra copia verificata");
            co_return result;
        }
    }

    // Every row naming these bytes, through whichever volume, follows them.
    QList<IntentRow> rows;
    rows.append({copy.id, copy.status});
    if (!isLink) {
        QCoro::Task<QList<CopyRecord>> listing = readCopiesOfFile(copy.fileId);
        const QList<CopyRecord> others = co_await std::move(listing);
        for (const CopyRecord &other : others) {
            // Phone copies and emptied rows have no place on this computer that could be the same
            // file.
            if (other.id == copy.id || !other.isComputerCopy() || other.stored.path.isEmpty())
                continue;
            QString otherPath = other.stored.path;
            if (other.stored.volumeId) {
                // Without a mounted root the row's path cannot be built, so it cannot be shown to
                // name these bytes.
                if (!volumeRoots().contains(*other.stored.volumeId))
                    continue;
                otherPath = absoluteCopyPath(other.stored.path, other.stored.scanFrom, other.stored.rootPath,
                    other.stored.volumeId, volumeRoots());
            }
            // A path that cannot be read gives no value, which does not equal the leaving file, so
            // its row is not taken along by mistake.
            if (physicalFileAt(otherPath) == std::optional<PhysicalFile>(leaving))
                rows.append({other.id, other.status});
        }
    }

    // One id for the whole removal: it ties the intent rows together, and settle uses it to close
    // them all at once.
    const QString op = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 now = clock().epochMs();
    {
        const QString path = state.path;
        const QString realPath = moved;
        const bool dropFile = request.dropFileRowWithLast;
        const CopyRecord c = copy;
        // Record and status change share one transaction, so a crash cannot leave a row at status
        // 2 without the old status needed to put it back. From here until the rows are settled,
        // the copies read as missing.
        QCoro::Task<> recording = runBulkTransaction<void>(
            catalogue, [op, rows, c, path, realPath, leaving, dropFile, now](SqliteConnection &db) {
                ensureRemovalTables(db);
                for (const IntentRow &row : rows) {
                    db.execute(QStringLiteral(
                                   "INSERT INTO copy_removals (op, kind, state, copy_id, file_id, hash, path, "
                                   "real_path, device, inode, old_status, drop_file, at) VALUES (?, 'remove', 'intent', "
                                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                        sqlArgs(op, row.copyId, c.fileId, c.hash, path, realPath, qint64(leaving.device),
                            qint64(leaving.inode), row.oldStatus, dropFile, now));
                    db.execute(QStringLiteral("UPDATE copies SET status = 2 WHERE id = ?"), sqlArgs(row.copyId));
                }
            });
        co_await std::move(recording);
    }
    reachRemovalStep(RemovalStep::Intent);

    QString error;
    // Without a trash service nothing is moved; the test below then finds the file in place and
    // the outcome is Failed.
    if (request.method == RemovalMethod::Trash) {
        if (m_services.moveToTrash) {
            QCoro::Task<bool> moving = m_services.moveToTrash(moved);
            co_await std::move(moving);
        }
    } else {
        error = removeFileForGood(moved).value_or(QString());
    }
    // The disk decides, not the answer of the trash or the deletion: the rows are deleted only if
    // nothing stands at the path now.
    const bool gone = nothingAt(moved);
    reachRemovalStep(RemovalStep::BytesMoved);

    {
        const bool dropFile = request.dropFileRowWithLast;
        const qint64 fileId = copy.fileId;
        // Runs after a failure as well: the rows then get their old status back and the intent is
        // deleted, so the next start has nothing to recover.
        QCoro::Task<> settling = runBulkTransaction<void>(catalogue,
            [op, rows, gone, dropFile, fileId](SqliteConnection &db) { settle(db, op, rows, gone, dropFile, fileId); });
        co_await std::move(settling);
    }
    reachRemovalStep(RemovalStep::RowsSettled);

    if (!gone) {
        result.outcome = GiveUpOutcome::Failed;
        // Only the deletion for good gives an error text, so a failed move to the trash falls back
        // to the general reason.
        result.reason = error.isEmpty() ? QStringLiteral("il file è ancora al suo posto") : error;
        co_return result;
    }
    // All the rows covered are remembered, not just the requested one, so a later giveUp of this
    // object cannot name one of them as the copy that stays.
    for (const IntentRow &row : rows) {
        m_givenUp.insert(row.copyId);
        result.rowsGone.append(row.copyId);
    }
    m_givenUpFiles.insert(leaving);
    result.outcome = GiveUpOutcome::Removed;
    co_return result;
}

namespace {

// The disk a path lies on: its own, or that of the nearest folder above it.
qint64 deviceAround(const QString &path)
{
    struct stat facts { };
    QString current = path;
    for (;;) {
        // A repair may begin with its file missing. The nearest folder then supplies the device,
        // by which recovery can tell an absent disk from an absent file.
        if (::lstat(QFile::encodeName(current).constData(), &facts) == 0)
            return qint64(facts.st_dev);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            return -1;
        current = parent;
    }
}

// 0 when nothing can be read at the path, as when the file to repair is already missing.
qint64 inodeAt(const QString &path)
{
    struct stat facts { };
    return ::lstat(QFile::encodeName(path).constData(), &facts) == 0 ? qint64(facts.st_ino) : 0;
}

} // namespace

// Stores the intent for a copy whose bytes are about to be replaced or asked for again. The text
// returned must go to endCopyRepair; if that call never comes, the record stays and
// recoverUnfinishedRemovals decides at the next start.
QCoro::Task<QString> beginCopyRepair(std::shared_ptr<const SqlExecutor> db, RepairKind kind, qint64 copyId,
    qint64 fileId, QString hash, QString path, qint64 oldStatus)
{
    const QString op = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString kindText = kind == RepairKind::Restore ? QStringLiteral("repair") : QStringLiteral("rerequest");
    // Read before the intent is stored, and so before the caller touches the bytes: bytesNow later
    // compares the disk with these two values.
    const qint64 device = deviceAround(path);
    const qint64 inode = inodeAt(path);
    const qint64 now = clock().epochMs();
    QCoro::Task<> recording = runBulkTransaction<void>(
        *db, [op, kindText, copyId, fileId, hash, path, oldStatus, device, inode, now](SqliteConnection &c) {
            ensureRemovalTables(c);
            c.execute(QStringLiteral("INSERT INTO copy_removals (op, kind, state, copy_id, file_id, hash, path, "
                                     "real_path, device, inode, old_status, drop_file, at) VALUES (?, ?, 'intent', ?, ?, "
                                     "?, ?, ?, ?, ?, ?, 0, ?)"),
                sqlArgs(op, kindText, copyId, fileId, hash, path, path, device, inode, oldStatus, now));
            // Missing for as long as the repair lasts, so a crash cannot leave a half-written file
            // listed as a good copy.
            c.execute(QStringLiteral("UPDATE copies SET status = 2 WHERE id = ?"), sqlArgs(copyId));
        });
    co_await std::move(recording);
    reachRemovalStep(RemovalStep::Intent);
    co_return op;
}

// Closes what beginCopyRepair opened, in one transaction. Unlike a removal, a repair leaves no
// done row behind, so it does not show up in the removal history.
QCoro::Task<> endCopyRepair(std::shared_ptr<const SqlExecutor> db, QString record, qint64 copyId, RepairEnd end)
{
    QCoro::Task<> settling = runBulkTransaction<void>(*db, [record, copyId, end](SqliteConnection &c) {
        switch (end) {
        case RepairEnd::Restored:
        case RepairEnd::Unchanged:
            // Takes the old status from the record, so the record may only be deleted after this.
            c.execute(QStringLiteral("UPDATE copies SET status = (SELECT old_status FROM copy_removals WHERE op = ? "
                                     "AND copy_id = ?) WHERE id = ? AND status = 2"),
                sqlArgs(record, copyId, copyId));
            break;
        case RepairEnd::Emptied:
            // An empty path drops the row from the copy reconciliation, whose query passes over
            // such rows, so the old place is no longer checked.
            c.execute(QStringLiteral("UPDATE copies SET status = 2, path = '' WHERE id = ?"), sqlArgs(copyId));
            break;
        case RepairEnd::StaysMissing:
            // beginCopyRepair already set status 2, so only the record has to go.
            break;
        }
        c.execute(QStringLiteral("DELETE FROM copy_removals WHERE op = ?"), sqlArgs(record));
    });
    co_await std::move(settling);
    reachRemovalStep(RemovalStep::RowsSettled);
}

// Finishes or undoes whatever still stands as an intent. It cannot tell a removal cut short from
// one under way, so it has to run before new removals or repairs begin.
QCoro::Task<> recoverUnfinishedRemovals(std::shared_ptr<const SqlExecutor> db)
{
    QCoro::Task<std::vector<ResultRow>> reading = runBulkTransaction<std::vector<ResultRow>>(
        *db, [](SqliteConnection &c) {
            ensureRemovalTables(c);
            return c.select(QStringLiteral(
                "SELECT op, kind, copy_id, file_id, hash, real_path, device, inode, old_status, drop_file "
                "FROM copy_removals WHERE state = 'intent' ORDER BY id"));
        });
    const std::vector<ResultRow> rows = co_await std::move(reading);
    // Requests older than their floors count copies catalogued from now on as returns.
    QCoro::Task<> flooring = runBulkTransaction<void>(*db, [](SqliteConnection &c) {
        // This table is not among those that ensureRemovalTables creates, so a catalogue without
        // it has no requests to give a floor to.
        if (c.select(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pending_deletions'"))
                .empty())
            return;
        c.execute(QStringLiteral("INSERT OR IGNORE INTO pending_deletion_floors (hash, copy_floor) SELECT hash, "
                                 "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'copies'), (SELECT MAX(id) "
                                 "FROM copies), 0) FROM pending_deletions"));
    });
    co_await std::move(flooring);
    if (rows.empty())
        co_return;
    // QHash keeps no order, so the separate list holds the ops as they were recorded.
    QHash<QString, QList<RecordedRow>> ops;
    QStringList order;
    for (const ResultRow &row : rows) {
        RecordedRow r;
        r.copyId = readColumn<qint64>(row, u"copy_id");
        r.fileId = readColumn<qint64>(row, u"file_id");
        r.hash = readColumn<QString>(row, u"hash");
        r.kind = readColumn<QString>(row, u"kind");
        r.realPath = readColumn<QString>(row, u"real_path");
        r.device = readColumn<qint64>(row, u"device");
        r.inode = readColumn<qint64>(row, u"inode");
        r.oldStatus = readColumn<qint64>(row, u"old_status");
        r.dropFile = readOptionalColumn<qint64>(row, u"drop_file").value_or(0) != 0;
        const QString op = readColumn<QString>(row, u"op");
        // Has to come before the line below, whose operator[] creates the entry.
        if (!ops.contains(op))
            order.append(op);
        ops[op].append(r);
    }
    for (const QString &op : order) {
        const QList<RecordedRow> recorded = ops.value(op);
        // One row can speak for its op: the rows were stored together with the same kind, place,
        // device, inode and file.
        const RecordedRow first = recorded.first();
        // Deciding on a repair reads the file, so it is done on a worker while this coroutine is
        // suspended.
        QFuture<Recovery> deciding = QtConcurrent::run([first] { return decide(first); });
        const Recovery recovery = co_await std::move(deciding);
        // The intent and status 2 stay as they are, so the question is asked again at a later
        // start, when the disk may be back.
        if (recovery == Recovery::Wait) {
            log(QStringLiteral("[Rimozione] in sospeso, disco assente: ") + first.realPath);
            continue;
        }
        QList<IntentRow> intentRows;
        for (const RecordedRow &r : recorded)
            intentRows.append({r.copyId, r.oldStatus});
        const QString kind = first.kind;
        QCoro::Task<> settling = runBulkTransaction<void>(*db, [op, intentRows, recovery, kind, first](
                                                                   SqliteConnection &c) {
            // Only Settle means that the bytes are gone; any other decision for a removal puts the
            // rows back to their old status.
            if (kind == QLatin1String("remove")) {
                settle(c, op, intentRows, recovery == Recovery::Settle, first.dropFile, first.fileId);
                return;
            }
            // For a repair or a re-request, Restored and PutBack bring the old status back. A
            // re-request whose bytes are gone loses its path and stays missing, and StayMissing
            // changes nothing. The record goes in each of these cases.
            for (const IntentRow &row : intentRows) {
                if (recovery == Recovery::Restored || recovery == Recovery::PutBack)
                    c.execute(QStringLiteral("UPDATE copies SET status = ? WHERE id = ? AND status = 2"),
                        sqlArgs(row.oldStatus, row.copyId));
                else if (kind == QLatin1String("rerequest") && recovery == Recovery::Settle)
                    c.execute(QStringLiteral("UPDATE copies SET path = '' WHERE id = ?"), sqlArgs(row.copyId));
            }
            c.execute(QStringLiteral("DELETE FROM copy_removals WHERE op = ?"), sqlArgs(op));
        });
        co_await std::move(settling);
        const QString what = recovery == Recovery::Settle || recovery == Recovery::StayMissing
            ? QStringLiteral("completata")
            : QStringLiteral("annullata");
        log(QStringLiteral("[Rimozione] interrotta, %1 all'avvio: %2").arg(what, first.realPath));
    }
}

// One match is enough. A hash from the trash log covers every copy of those bytes, while the ids
// and paths cover single removals; the path is tried both as given and in its absolute form.
bool RemovalHistory::removedByUser(const QString &hash, qint64 copyId, const QString &path) const
{
    return trashedHashes.contains(hash) || copyIds.contains(copyId) || paths.contains(path)
        || paths.contains(QFileInfo(path).absoluteFilePath());
}

QCoro::Task<RemovalHistory> loadRemovalHistory(std::shared_ptr<const SqlExecutor> db)
{
    QCoro::Task<RemovalHistory> reading = runBulkTransaction<RemovalHistory>(*db, [](SqliteConnection &c) {
        ensureRemovalTables(c);
        RemovalHistory history;
        // Takes intents as well as done rows, so a removal that still waits for its disk already
        // counts as the user's.
        c.prepare(QStringLiteral("SELECT copy_id, path, real_path FROM copy_removals WHERE kind = 'remove'"))
            ->visit({}, [&history](const RowCursor &row) {
                history.copyIds.insert(row.integer(0));
                // Columns 1 and 2 are path and real_path, which differ when a link lies on the
                // way; with both stored, a file found by either name is recognised.
                for (int column : {1, 2}) {
                    const std::string_view text = row.text(column);
                    if (!text.empty())
                        history.paths.insert(QString::fromUtf8(text.data(), qsizetype(text.size())));
                }
            });
        // The phone's "delete everywhere" is recorded only here.
        if (!c.select(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'trash_log'"))
                .empty()) {
            c.prepare(QStringLiteral("SELECT DISTINCT hash FROM trash_log"))->visit({}, [&history](const RowCursor &row) {
                const std::string_view text = row.text(0);
                history.trashedHashes.insert(QString::fromUtf8(text.data(), qsizetype(text.size())));
            });
        }
        return history;
    });
    RemovalHistory history = co_await std::move(reading);
    co_return history;
}

} // namespace corvanta
