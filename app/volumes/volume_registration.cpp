/*
 * Turns a request to register a disk or folder into a volume id, either an existing one or that of
 * a new row. Each call first takes a place in a queue and waits for the call before it, then
 * decides within one transaction: same serial, folder already covered, or insert. Known volumes
 * return at that point. Only a new row goes on to the steps outside the catalogue: the entry in
 * the map of roots, the marker on the disk and the backup countdown.
 */
#include "volumes/volume_registration.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/typed_queries.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "volumes/folder_cover.h"
#include "volumes/volume_marker.h"

namespace corvanta {
namespace {

// The end of the queue of registrations; each waits for the one before it.
QFuture<void> &registrationQueue()
{
    // Starts out finished, so the first registration does not wait. It has no lock, so
    // registrations have to be started from one thread.
    static QFuture<void> tail = QtFuture::makeReadyFuture();
    return tail;
}

// Lets the next registration go when this one ends, however it ends.
class QueueTurn final {
public:
    // The old tail must be read before it is replaced, or a registration would wait for itself.
    // With A running, B gets A's future as its previous one and leaves its own future for C.
    QueueTurn()
        : m_promise(std::make_shared<QPromise<void>>())
    {
        m_promise->start();
        m_previous = registrationQueue();
        registrationQueue() = m_promise->future();
    }
    // Also runs when an exception unwinds the coroutine, so a failed registration does not block
    // the ones behind it.
    ~QueueTurn() { m_promise->finish(); }
    Q_DISABLE_COPY_MOVE(QueueTurn)

    QFuture<void> previous() const { return m_previous; }

private:
    std::shared_ptr<QPromise<void>> m_promise;
    QFuture<void> m_previous;
};

// How the transaction ended: with known false the row is new; covered is set only together with
// known.
struct LookupResult {
    qint64 id = 0;
    bool known = false;
    bool covered = false;
    QString knownLabel;
};

} // namespace

bool isLargeVolume(const std::optional<Volume> &volume)
{
    // A missing volume or an unknown size is not large; a size of exactly the limit is.
    return volume && volume->totalSize && *volume->totalSize >= kLargeVolumeBytes;
}

QCoro::Task<qint64> registerVolume(CatalogueDatabase &database, VolumeRootMap &volumeRoots,
    VolumeRegistration registration, BackupCountdownStarter startBackupCountdown)
{
    // Declared before everything else, so it is destroyed last: the next registration starts only
    // after the marker and the countdown of this one. The place in the queue is taken before the
    // first suspension, so calls are served in the order they were made.
    const QueueTurn turn;
    QFuture<void> previous = turn.previous();
    if (!previous.isFinished())
        co_await previous;

    const VolumeRegistration &r = registration;
    const qint64 now = clock().epochMs();
    // A copy, since the caller's map may change while the transaction is suspended.
    const VolumeRootMap mounted = volumeRoots;
    auto lookupOrInsert = [&database, &r, now, &mounted](TransactionHandle &tx) -> QCoro::Task<LookupResult> {
        LookupResult result;
        if (!r.serial.isEmpty()) {
            const std::vector<Volume> rows
                = co_await selectFrom(tx, database.volumes()).addCondition(serialIs(r.serial)).selectAllRows();
            // The query asks for no order, so the lowest id is searched for here.
            const Volume *oldest = nullptr;
            for (const Volume &row : rows) {
                if (!oldest || row.id < oldest->id)
                    oldest = &row;
            }
            if (oldest) {
                // Only the columns set here are written; the label and folders of the request do
                // not replace the stored ones.
                VolumesCompanion refresh;
                refresh.lastSeen = now;
                refresh.totalSize = r.totalBytes;
                refresh.freeSize = r.freeBytes;
                co_await updateTable(tx, database.volumes()).addCondition(volumeIdIs(oldest->id)).updateRows(refresh);
                result.id = oldest->id;
                result.known = true;
                result.knownLabel = oldest->label;
                co_return result;
            }
        }
        // A folder some volume already holds on the same disk is that volume's: a second
        // one would list its files twice. A backup folder is a role of its own.
        if (!r.isBackup && !r.scanFolder.isEmpty()) {
            // Comes after the serial lookup, so a volume with the same serial wins over one that
            // merely covers the folder.
            const std::vector<Volume> all = co_await selectFrom(tx, database.volumes()).selectAllRows();
            if (const std::optional<Volume> covering
                = volumeCoveringFolder(all, mounted, r.scanFolder, diskSerialOf(r.serial))) {
                result.id = covering->id;
                result.known = true;
                result.covered = true;
                result.knownLabel = covering->label;
                co_return result;
            }
        }
        VolumesCompanion row = VolumesCompanion::insert(r.label);
        row.type = r.type;
        // Paths are stored without their mount part, because a disk may come back under another
        // mount folder; the current mount is kept in the map of roots.
        row.rootPath = stripVolumeRoot(r.rootPath);
        row.serialNumber = r.serial;
        row.scanFrom = stripVolumeRoot(r.scanFolder);
        std::optional<QString> backupPath;
        if (r.backupPath)
            backupPath = stripVolumeRoot(*r.backupPath);
        row.backupPath = backupPath;
        row.ignored = r.ignored;
        row.lastSeen = now;
        row.totalSize = r.totalBytes;
        row.freeSize = r.freeBytes;
        row.isBackup = r.isBackup;
        row.isReadOnly = false;
        result.id = co_await insertVolume(tx, row);
        co_return result;
    };
    const LookupResult found = co_await runInTransaction(database, std::move(lookupOrInsert));
    // Must be tested before known, which is set for covered folders as well.
    if (found.covered) {
        log(QStringLiteral("[Volume] Cartella già coperta dal volume \"%1\", non registrata di nuovo: %2")
                .arg(found.knownLabel, r.scanFolder));
        co_return found.id;
    }
    if (found.known) {
        log(QStringLiteral("Volume già noto (dedup): ") + found.knownLabel);
        co_return found.id;
    }

    // Done after the transaction has succeeded, so a failed insert leaves no entry for an id that
    // does not exist.
    volumeRoots.insert(found.id, volumeRootOf(r.rootPath) + stripVolumeRoot(r.scanFolder));
    const QString backupFlag = r.isBackup ? QStringLiteral("true") : QStringLiteral("false");
    log(QStringLiteral("Volume registrato: ") + r.label + QStringLiteral(" (") + QString::number(r.type)
        + QStringLiteral(") su ") + r.rootPath + QStringLiteral(" id=") + QString::number(found.id)
        + QStringLiteral(" isBackup=") + backupFlag);
    // A folder volume's serial ("<disk serial>-<folder>") names a folder, never the disk:
    // in a disk's marker it would become the disk's identity (the system disk's root
    // refuses every marker anyway).
    const bool folderSerial = r.serial.contains(QLatin1Char('-')) && r.rootPath != QLatin1String("/");
    // On "/media/A/" the serial "1A2B" is written to the disk, while "1A2B-Foto" is not.
    if (!r.ignored && !r.serial.isEmpty() && !r.rootPath.isEmpty() && !folderSerial)
        writeVolumeMarker(r.rootPath, r.serial, r.label);
    // The starter may be an empty function, and calling that would throw.
    if (!r.ignored && r.isBackup && startBackupCountdown)
        startBackupCountdown(found.id, r.scanFolder, r.type);
    co_return found.id;
}

} // namespace corvanta
