#include "volumes/volume_registration.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/typed_queries.h"
#include "platform/clock.h"
#include "shell/log_service.h"
#include "volumes/volume_marker.h"

namespace corvanta {
namespace {

// The end of the queue of registrations; each waits for the one before it.
QFuture<void> &registrationQueue()
{
    static QFuture<void> tail = QtFuture::makeReadyFuture();
    return tail;
}

// Lets the next registration go when this one ends, however it ends.
class QueueTurn final {
public:
    QueueTurn() : m_promise(std::make_shared<QPromise<void>>())
    {
        m_promise->start();
        m_previous = registrationQueue();
        registrationQueue() = m_promise->future();
    }
    ~QueueTurn() { m_promise->finish(); }
    Q_DISABLE_COPY_MOVE(QueueTurn)

    QFuture<void> previous() const { return m_previous; }

private:
    std::shared_ptr<QPromise<void>> m_promise;
    QFuture<void> m_previous;
};

struct LookupResult {
    qint64 id = 0;
    bool known = false;
    QString knownLabel;
};

} // namespace

bool isLargeVolume(const std::optional<Volume> &volume)
{
    return volume && volume->totalSize && *volume->totalSize >= kLargeVolumeBytes;
}

QCoro::Task<qint64> registerVolume(CatalogueDatabase &database, VolumeRootMap &volumeRoots,
                                   VolumeRegistration registration, BackupCountdownStarter startBackupCountdown)
{
    const QueueTurn turn;
    QFuture<void> previous = turn.previous();
    if (!previous.isFinished())
        co_await previous;

    const VolumeRegistration &r = registration;
    const qint64 now = clock().epochMs();
    auto lookupOrInsert = [&database, &r, now](TransactionHandle &tx) -> QCoro::Task<LookupResult> {
        LookupResult result;
        if (!r.serial.isEmpty()) {
            const std::vector<Volume> rows =
                co_await selectFrom(tx, database.volumes()).addCondition(serialIs(r.serial)).selectAllRows();
            const Volume *oldest = nullptr;
            for (const Volume &row : rows) {
                if (!oldest || row.id < oldest->id)
                    oldest = &row;
            }
            if (oldest) {
                // Literal statements: the typed insert and update of this catalogue build do
                // not survive this compiler's coroutine handling of their worker jobs.
                SqlArgs refresh = sqlArgs(now, r.totalBytes, r.freeBytes, oldest->id);
                co_await executeSql(tx,
                                    QStringLiteral("UPDATE volumes SET last_seen = ?, total_size = ?, free_size = ? "
                                                   "WHERE id = ?"),
                                    std::move(refresh));
                result.id = oldest->id;
                result.known = true;
                result.knownLabel = oldest->label;
                co_return result;
            }
        }
        std::optional<QString> backupPath;
        if (r.backupPath)
            backupPath = stripVolumeRoot(*r.backupPath);
        SqlArgs row = sqlArgs(r.label, r.type, stripVolumeRoot(r.rootPath), r.serial, stripVolumeRoot(r.scanFolder),
                              backupPath, r.ignored, now, r.totalBytes, r.freeBytes, r.isBackup, false);
        co_await executeSql(tx,
                            QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, "
                                           "backup_path, ignored, last_seen, total_size, free_size, is_backup, "
                                           "is_read_only) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                            std::move(row));
        const ResultRow inserted = co_await firstRowOf(customSelect(tx, QStringLiteral("SELECT last_insert_rowid() AS id")));
        result.id = readColumn<qint64>(inserted, u"id");
        co_return result;
    };
    const LookupResult found = co_await runInTransaction(database, std::move(lookupOrInsert));
    if (found.known) {
        log(QStringLiteral("Volume già noto (dedup): ") + found.knownLabel);
        co_return found.id;
    }

    volumeRoots.insert(found.id, volumeRootOf(r.rootPath) + stripVolumeRoot(r.scanFolder));
    const QString backupFlag = r.isBackup ? QStringLiteral("true") : QStringLiteral("false");
    log(QStringLiteral("Volume registrato: ") + r.label + QStringLiteral(" (") + QString::number(r.type) +
        QStringLiteral(") su ") + r.rootPath + QStringLiteral(" id=") + QString::number(found.id) +
        QStringLiteral(" isBackup=") + backupFlag);
    if (!r.ignored && !r.serial.isEmpty() && !r.rootPath.isEmpty())
        writeVolumeMarker(r.rootPath, r.serial, r.label);
    if (!r.ignored && r.isBackup && startBackupCountdown)
        startBackupCountdown(found.id, r.scanFolder, r.type);
    co_return found.id;
}

} // namespace corvanta
