// Deletions "everywhere" carried out later (backup disks at their next connection,
// the phone at its next merge) and the notice of files the phone sent to the Trash.
#include <QDateTime>

#include <algorithm>
#include <limits>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/verified_copy.h"

namespace corvanta {
namespace {

std::vector<SqlVariable> intVariable(qint64 value)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withInt(value));
    return out;
}

} // namespace

QCoro::Task<> SafetyPart::applyPendingDeletions(qint64 volumeId)
{
    SafetyHost &h = host;
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const SqlExecutor &catalogue = *db;
    const CustomSelect pendingCopies = customSelect(catalogue,
        QStringLiteral("SELECT pd.hash AS hash, fc.path AS path, v.scan_from AS scan_from, v.root_path AS root_path, "
                       "v.serial_number AS serial_number "
                       "FROM pending_deletions pd JOIN files f ON f.hash = pd.hash JOIN copies fc ON fc.file_id = f.id "
                       "LEFT JOIN volumes v ON v.id = fc.volume_id WHERE fc.volume_id = ?"),
        intVariable(volumeId));
    const std::vector<ResultRow> rows = co_await selectRows(pendingCopies);
    if (rows.empty())
        co_return;

    DiskCheck disks(h.volumeRoots());
    QStringList handled;
    for (const ResultRow &row : rows) {
        StoredCopy copy = storedCopyOf(readColumn<QString>(row, u"hash"), row);
        copy.volumeId = volumeId;
        const QString hash = copy.hash;
        const QString storedPath = copy.path;
        RemoveResult removed;
        try {
            removed = co_await removeVerifiedCopy(std::move(copy), disks);
        } catch (...) {
            removed.outcome = RemoveOutcome::Kept;
        }
        if (!handled.contains(hash))
            handled.append(hash);
        // The row goes only when this copy is gone for sure; otherwise the next
        // connection tries again.
        const bool gone = removed.outcome == RemoveOutcome::Removed
            || (removed.outcome == RemoveOutcome::NoFile && removed.diskVerified);
        if (!gone)
            continue;
        co_await executeSql(catalogue,
            QStringLiteral("DELETE FROM copies WHERE file_id = (SELECT id FROM files WHERE hash = ?) "
                           "AND volume_id = ? AND path = ?"),
            sqlArgs(hash, volumeId, storedPath));
        co_await executeSql(catalogue,
            QStringLiteral("DELETE FROM files WHERE hash = ? AND NOT EXISTS (SELECT 1 FROM copies WHERE "
                           "file_id = (SELECT id FROM files WHERE hash = ?))"),
            sqlArgs(hash, hash));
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
