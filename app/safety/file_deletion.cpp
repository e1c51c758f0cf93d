// The user's delete: computer copies removed permanently, catalogue rows and cached
// thumbnail gone, and with "all" a pending deletion for the phone and backup disks.
#include <QFile>

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "platform/clock.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/system_trash.h"
#include "safety/verified_copy.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

std::vector<SqlVariable> textVariable(const QString &value)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withString(value));
    return out;
}

// Copies, tags, the file row and, for "all", the pending row: one transaction, so a
// failure never leaves the rows gone without the request.
QCoro::Task<> deleteRows(const SqlExecutor &catalogue, QString hash, DeleteScope scope)
{
    auto rows = [hash, scope](TransactionHandle &tx) -> QCoro::Task<> {
        const auto file = co_await selectFirstOrNull(
            customSelect(tx, QStringLiteral("SELECT id FROM files WHERE hash = ?"), textVariable(hash)));
        if (file) {
            const qint64 id = readColumn<qint64>(*file, u"id");
            co_await executeSql(tx, QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sqlArgs(id));
            co_await executeSql(tx, QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(id));
        }
        co_await executeSql(tx, QStringLiteral("DELETE FROM files WHERE hash = ?"), sqlArgs(hash));
        if (scope == DeleteScope::all) {
            const qint64 now = clock().epochMs();
            co_await executeSql(tx,
                QStringLiteral("INSERT OR IGNORE INTO pending_deletions (hash, requested_at) VALUES (?, ?)"),
                sqlArgs(hash, now));
        }
    };
    QCoro::Task<> deleted = runInTransaction(catalogue, std::move(rows));
    co_await std::move(deleted);
}

} // namespace

std::shared_ptr<const SqlExecutor> SafetyPart::openCatalogue() const
{
    std::shared_ptr<const SqlExecutor> db = host.catalogueDatabase();
    if (!db)
        throw std::runtime_error("catalogo non aperto");
    return db;
}

QCoro::Task<bool> SafetyPart::moveToSystemTrash(QString path)
{
    return corvanta::moveToSystemTrash(host.channel(), std::move(path));
}

QCoro::Task<> SafetyPart::deleteFileFromDisks(QString hash)
{
    DiskCheck disks(host.volumeRoots());
    co_await deleteFileFromDisks(std::move(hash), disks);
}

QCoro::Task<> SafetyPart::deleteFileFromDisks(QString hash, DiskCheck &disks)
{
    // Computer copies only: those on a volume and those received from the phone
    // outside every volume. Phone and cloud copies are never touched here.
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(*db,
        QStringLiteral("SELECT fc.path AS path, fc.volume_id AS volume_id, v.scan_from AS scan_from, "
                       "v.root_path AS root_path, v.serial_number AS serial_number "
                       "FROM copies fc JOIN files f ON f.id = fc.file_id LEFT JOIN volumes v ON v.id = fc.volume_id "
                       "WHERE f.hash = ? AND length(fc.path) > 0 "
                       "AND (fc.volume_id IS NOT NULL OR fc.device_id = 'pc_local')"),
        textVariable(hash)));
    for (const ResultRow &row : rows) {
        try {
            QCoro::Task<RemoveResult> removing = removeVerifiedCopy(storedCopyOf(hash, row), disks);
            co_await std::move(removing);
        } catch (...) {
            // One copy that cannot be reached never stops the others.
        }
    }
}

QCoro::Task<> SafetyPart::deleteThumbnail(QString hash)
{
    try {
        const QString path = co_await host.thumbnailPathFor(hash);
        QFile::remove(path);
    } catch (...) {
    }
}

QCoro::Task<> SafetyPart::deleteFileAndRows(QString hash, DeleteScope scope, DiskCheck &disks)
{
    co_await deleteFileFromDisks(hash, disks);
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    co_await deleteRows(*db, hash, scope);
}

QCoro::Task<> SafetyPart::deleteOneFile(QString hash, DeleteScope scope)
{
    DiskCheck disks(host.volumeRoots());
    co_await deleteThumbnail(hash);
    co_await deleteFileAndRows(std::move(hash), scope, disks);
}

QCoro::Task<> SafetyPart::deleteSelectedFiles()
{
    SafetyHost &h = host;
    const QSet<QString> selected = h.selectedFileIds();
    const QString title = currentTexts().deleteFromPcText();
    const QString message = deleteSelectionMessage(currentTexts(), selected.size());
    std::optional<DeleteScope> scope;
    {
        const std::shared_ptr<void> mapHidden = h.markDialogOpen();
        scope = co_await deleteFileDialog(h.uiContext(), title, message);
    }
    if (!scope)
        co_return;
    DiskCheck disks(h.volumeRoots());
    // A fixed order, so a failure part-way leaves a predictable remainder.
    QStringList hashes(selected.cbegin(), selected.cend());
    hashes.sort();
    for (const QString &hash : hashes) {
        co_await deleteThumbnail(hash);
        co_await deleteFileAndRows(hash, *scope, disks);
    }
    if (h.homeExists()) {
        h.removePins(selected);
        h.clearSelection();
        h.notifyChanged();
    }
    co_await h.refreshPins();
}

QCoro::Task<> SafetyPart::deleteBrowserFile(QString hash, QString name)
{
    SafetyHost &h = host;
    std::optional<DeleteScope> scope;
    {
        const std::shared_ptr<void> mapHidden = co_await h.prepareForAction();
        if (!h.homeExists())
            co_return;
        const QString title = currentTexts().deleteFromPcText();
        const QString message = currentTexts().deleteItemConfirmText(name);
        scope = co_await deleteFileDialog(h.uiContext(), title, message);
    }
    if (!scope)
        co_return;
    DiskCheck disks(h.volumeRoots());
    co_await deleteFileAndRows(hash, *scope, disks);
    co_await deleteThumbnail(hash);
    if (!h.homeExists())
        co_return;
    QSet<QString> gone;
    gone.insert(hash);
    h.removePins(gone);
    h.notifyChanged();
    if (h.browserOpen())
        co_await h.loadLocationBrowser();
}

QCoro::Task<> SafetyPart::removeFromCatalogue(QString hash)
{
    if (hash.isEmpty())
        co_return;
    SafetyHost &h = host;
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    co_await deleteRows(*db, hash, DeleteScope::pc);
    co_await deleteThumbnail(hash);
    if (!h.homeExists())
        co_return;
    h.removeFileFromLists(hash);
    co_await h.refreshPins();
}

} // namespace corvanta
