// Deletions "everywhere" carried out later (backup disks at their next connection,
// the phone at its next merge) and the notice of files the phone sent to the Trash.
#include <QDateTime>

#include <algorithm>
#include <limits>

#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "safety/copy_removal.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"

namespace corvanta {
namespace {

std::vector<SqlVariable> intVariable(qint64 value)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withInt(value));
    return out;
}

// A request nobody can carry out any more ends after this long.
constexpr qint64 kPendingDeletionLifeMs = 90LL * 24 * 60 * 60 * 1000;

// A live copy on the computer's own disks (not a backup disk) catalogued after the
// request: the user brought the file back. A request without its floor cannot tell.
const QString kReturned = QStringLiteral(
    "SELECT pd.hash AS hash FROM pending_deletions pd WHERE EXISTS (SELECT 1 FROM copies c JOIN files f ON "
    "f.id = c.file_id LEFT JOIN volumes v ON v.id = c.volume_id WHERE f.hash = pd.hash AND c.status IN (0, 1) "
    "AND length(c.path) > 0 AND ((c.volume_id IS NOT NULL AND COALESCE(v.is_backup, 0) = 0) OR "
    "(c.volume_id IS NULL AND c.device_id = 'pc_local')) AND c.id > (SELECT pf.copy_floor FROM "
    "pending_deletion_floors pf WHERE pf.hash = pd.hash))");

const QString kExpired = QStringLiteral(
    "SELECT pd.hash AS hash FROM pending_deletions pd WHERE pd.requested_at < ? AND NOT EXISTS (SELECT 1 FROM "
    "copies c JOIN files f ON f.id = c.file_id JOIN volumes v ON v.id = c.volume_id WHERE f.hash = pd.hash "
    "AND v.is_backup = 1)");

struct Retired {
    QStringList returned;
    QStringList expired;
};

// Pending deletions that ended, dropped with their floor rows in one transaction.
Retired retireEnded(SqliteConnection &db, qint64 now)
{
    ensureRemovalTables(db);
    Retired retired;
    for (const ResultRow &row : db.select(kReturned))
        retired.returned.append(readColumn<QString>(row, u"hash"));
    for (const ResultRow &row : db.select(kExpired, sqlArgs(now - kPendingDeletionLifeMs))) {
        const QString hash = readColumn<QString>(row, u"hash");
        if (!retired.returned.contains(hash))
            retired.expired.append(hash);
    }
    for (const QStringList *list : {&retired.returned, &retired.expired}) {
        for (const QString &hash : *list) {
            db.execute(QStringLiteral("DELETE FROM pending_deletions WHERE hash = ?"), sqlArgs(hash));
            db.execute(QStringLiteral("DELETE FROM pending_deletion_floors WHERE hash = ?"), sqlArgs(hash));
        }
    }
    return retired;
}

QCoro::Task<> retireEndedPendingDeletions(const SqlExecutor &catalogue)
{
    const qint64 now = clock().epochMs();
    QCoro::Task<Retired> retiring
        = runBulkTransaction<Retired>(catalogue, [now](SqliteConnection &db) { return retireEnded(db, now); });
    const Retired retired = co_await std::move(retiring);
    for (const QString &hash : retired.returned)
        log(QStringLiteral("[PENDING_DEL] ritirata (file di nuovo sul computer dopo la richiesta): ") + hash);
    for (const QString &hash : retired.expired)
        log(QStringLiteral("[PENDING_DEL] ritirata (90 giorni senza copie su dischi di backup): ") + hash);
}

} // namespace

QCoro::Task<> SafetyPart::applyPendingDeletions(qint64 volumeId)
{
    SafetyHost &h = host;
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const SqlExecutor &catalogue = *db;
    // A file the user brought back is not deleted from the backup disk either.
    co_await retireEndedPendingDeletions(catalogue);
    const CustomSelect pendingCopies = customSelect(catalogue,
        QStringLiteral("SELECT pd.hash AS hash, fc.id AS copy_id FROM pending_deletions pd JOIN files f ON "
                       "f.hash = pd.hash JOIN copies fc ON fc.file_id = f.id WHERE fc.volume_id = ?"),
        intVariable(volumeId));
    const std::vector<ResultRow> rows = co_await selectRows(pendingCopies);
    if (rows.empty())
        co_return;

    CopyRemoval removal = newCopyRemoval();
    QStringList handled;
    for (const ResultRow &row : rows) {
        const QString hash = readColumn<QString>(row, u"hash");
        if (!handled.contains(hash))
            handled.append(hash);
        // The user asked for "Everywhere": this copy goes for good once it is proved
        // to be the catalogue's; otherwise its row stays for the next connection.
        GiveUpRequest request;
        request.copyId = readColumn<qint64>(row, u"copy_id");
        request.lastCopyAllowed = true;
        request.dropFileRowWithLast = true;
        request.method = RemovalMethod::Unlink;
        try {
            QCoro::Task<GiveUpResult> giving = removal.giveUp(request);
            const GiveUpResult result = co_await std::move(giving);
            if (!result.reason.isEmpty())
                log(QStringLiteral("[DELETE] non eliminato (") + result.reason + QStringLiteral("): ") + result.path);
        } catch (const std::exception &error) {
            log(QStringLiteral("[DELETE] non eliminato (") + QString::fromUtf8(error.what()) + QStringLiteral(")"));
        }
    }

    // The request stays until no backup volume records a copy and every paired
    // phone has been sent the list since it was made.
    const QHash<QString, std::optional<qint64>> phones = co_await h.pendingListSentAt();
    bool everyPhoneSent = true;
    qint64 sentBefore = std::numeric_limits<qint64>::max();
    for (auto it = phones.constBegin(); it != phones.constEnd(); ++it) {
        if (!it.value())
            everyPhoneSent = false;
        else
            sentBefore = std::min(sentBefore, *it.value());
    }
    if (everyPhoneSent) {
        for (const QString &hash : handled) {
            co_await executeSql(catalogue,
                QStringLiteral("DELETE FROM pending_deletions WHERE hash = ? AND requested_at < ? "
                               "AND NOT EXISTS (SELECT 1 FROM copies c JOIN files f ON f.id = c.file_id "
                               "JOIN volumes v ON v.id = c.volume_id WHERE f.hash = ? AND v.is_backup = 1)"),
                sqlArgs(hash, sentBefore, hash));
        }
    }
    log(QStringLiteral("[PENDING_DEL] Eliminati ") + QString::number(rows.size()) + QStringLiteral(" file dal backup ")
        + QString::number(volumeId));
}

QCoro::Task<QStringList> SafetyPart::listPendingDeletions()
{
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const SqlExecutor &catalogue = *db;
    // A phone is never told to delete a file the user brought back onto the computer.
    co_await retireEndedPendingDeletions(catalogue);
    const CustomSelect inLibrary = customSelect(catalogue,
        QStringLiteral("SELECT DISTINCT pd.hash AS hash FROM pending_deletions pd JOIN files f ON f.hash = pd.hash "
                       "JOIN copies c ON c.file_id = f.id WHERE c.path LIKE '%.photoslibrary/%'"));
    const std::vector<ResultRow> retired = co_await selectRows(inLibrary);
    for (const ResultRow &row : retired) {
        const QString hash = readColumn<QString>(row, u"hash");
        log(QStringLiteral("[PENDING_DEL] ritirata (file nella Libreria di Foto, non cancellabile da Corvanta): ")
            + hash);
        co_await executeSql(catalogue, QStringLiteral("DELETE FROM pending_deletions WHERE hash = ?"), sqlArgs(hash));
    }
    const CustomSelect all = customSelect(catalogue, QStringLiteral("SELECT hash FROM pending_deletions"));
    const std::vector<ResultRow> pending = co_await selectRows(all);
    QStringList hashes;
    for (const ResultRow &row : pending)
        hashes.append(readColumn<QString>(row, u"hash"));
    co_return hashes;
}

QCoro::Task<> SafetyPart::refreshTrashNotice()
{
    // Before the catalogue is open there is nothing to read.
    if (!host.catalogueDatabase())
        co_return;
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const CustomSelect unacknowledged = customSelect(*db,
        QStringLiteral("SELECT COUNT(*) as cnt, MAX(trashed_at) as last_at, MAX(device_id) as "
                       "last_device FROM trash_log WHERE acknowledged = 0"));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(unacknowledged);
    const qint64 count = row ? readOptionalColumn<qint64>(*row, u"cnt").value_or(0) : 0;
    // The controller may have gone while the catalogue answered.
    if (!host.homeExists())
        co_return;
    if (count == 0) {
        setTrashNotice(std::nullopt);
        co_return;
    }
    const QString device = readOptionalColumn<QString>(*row, u"last_device").value_or(QString());
    const std::optional<qint64> lastAt = readOptionalColumn<qint64>(*row, u"last_at");
    QString text = QStringLiteral("⚠ ") + QString::number(count)
        + QStringLiteral(" file spostati nel Cestino (richiesta \"cancella ovunque\" dal telefono");
    if (!device.isEmpty())
        text += QLatin1Char(' ') + device;
    if (lastAt)
        text += QStringLiteral(", ")
            + QDateTime::fromMSecsSinceEpoch(*lastAt).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    text += QStringLiteral("). Controllali prima di vuotare il Cestino.");
    setTrashNotice(text);
}

QCoro::Task<> SafetyPart::acknowledgeTrashLog()
{
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    co_await executeSql(*db, QStringLiteral("UPDATE trash_log SET acknowledged = 1 WHERE acknowledged = 0"));
    if (host.homeExists())
        setTrashNotice(std::nullopt);
}

} // namespace corvanta
