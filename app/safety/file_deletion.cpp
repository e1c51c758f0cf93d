// The user's delete: "PC only" moves the computer's own copies to the Trash and leaves
// the backup disks alone; "Everywhere" deletes every reachable copy for good and leaves
// a pending deletion for the phone and the backup disks. Each copy's rows follow its
// bytes; the file's remaining rows go after the disks.
#include <QFile>

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "safety/copy_removal.h"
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

// Copies, tags and the file row, without a disk step: removeFromCatalogue.
QCoro::Task<> deleteRows(const SqlExecutor &catalogue, QString hash)
{
    auto rows = [hash](TransactionHandle &tx) -> QCoro::Task<> {
        const auto file = co_await selectFirstOrNull(
            customSelect(tx, QStringLiteral("SELECT id FROM files WHERE hash = ?"), textVariable(hash)));
        if (file) {
            const qint64 id = readColumn<qint64>(*file, u"id");
            co_await executeSql(tx, QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sqlArgs(id));
            co_await executeSql(tx, QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(id));
        }
        co_await executeSql(tx, QStringLiteral("DELETE FROM files WHERE hash = ?"), sqlArgs(hash));
    };
    QCoro::Task<> deleted = runInTransaction(catalogue, std::move(rows));
    co_await std::move(deleted);
}

// After the disks: the file leaves the catalogue with every row, except that "PC
// only" keeps the rows of the backup disks' copies it never touched, and with them the
// file row and its tags.
void finishFileRows(SqliteConnection &db, const QString &hash, DeleteScope scope)
{
    const std::vector<ResultRow> file
        = db.select(QStringLiteral("SELECT id FROM files WHERE hash = ?"), sqlArgs(hash));
    if (file.empty())
        return;
    const qint64 id = readColumn<qint64>(file.front(), u"id");
    if (scope == DeleteScope::pc) {
        db.execute(QStringLiteral("DELETE FROM copies WHERE file_id = ? AND NOT EXISTS (SELECT 1 FROM volumes v "
                                  "WHERE v.id = copies.volume_id AND v.is_backup = 1)"),
            sqlArgs(id));
        const std::vector<ResultRow> left
            = db.select(QStringLiteral("SELECT COUNT(*) AS cnt FROM copies WHERE file_id = ?"), sqlArgs(id));
        if (!left.empty() && readOptionalColumn<qint64>(left.front(), u"cnt").value_or(0) > 0)
            return;
    }
    db.execute(QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sqlArgs(id));
    db.execute(QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(id));
    db.execute(QStringLiteral("DELETE FROM files WHERE id = ?"), sqlArgs(id));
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
    CopyRemoval removal = newCopyRemoval();
    co_await deleteFileFromDisks(std::move(hash), DeleteScope::all, removal);
}

CopyRemoval SafetyPart::newCopyRemoval()
{
    AppChannel *channel = host.channel();
    return CopyRemoval(CopyRemoval::Services{openCatalogue(), host.volumeRoots(),
        [channel](QString path) { return corvanta::moveToSystemTrash(channel, std::move(path)); }});
}

QCoro::Task<> SafetyPart::deleteFileFromDisks(QString hash, DeleteScope scope, CopyRemoval &removal)
{
    // Computer copies only: those on a volume and those received from the phone
    // outside every volume. Phone and cloud copies are never touched here. "PC only"
    // leaves the backup disks alone and moves the rest to the Trash; "Everywhere"
    // deletes for good, as the user confirmed.
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const std::optional<ResultRow> file = co_await selectFirstOrNull(
        customSelect(*db, QStringLiteral("SELECT id FROM files WHERE hash = ?"), textVariable(hash)));
    if (!file)
        co_return;
    const QList<CopyRecord> copies = co_await removal.readCopiesOfFile(readColumn<qint64>(*file, u"id"));
    for (const CopyRecord &copy : copies) {
        if (!copy.isComputerCopy() || copy.stored.path.isEmpty())
            continue;
        if (scope == DeleteScope::pc && copy.onBackup)
            continue;
        GiveUpRequest request;
        request.copyId = copy.id;
        request.lastCopyAllowed = true;
        request.method = scope == DeleteScope::all ? RemovalMethod::Unlink : RemovalMethod::Trash;
        try {
            QCoro::Task<GiveUpResult> giving = removal.giveUp(request);
            const GiveUpResult result = co_await std::move(giving);
            if (!result.reason.isEmpty())
                log(QStringLiteral("[DELETE] non eliminato (") + result.reason + QStringLiteral("): ") + result.path);
        } catch (const std::exception &error) {
            // One copy that cannot be reached never stops the others; its rows stay.
            log(QStringLiteral("[DELETE] non eliminato (") + QString::fromUtf8(error.what()) + QStringLiteral("): ")
                + copy.stored.path);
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

QCoro::Task<> SafetyPart::deleteFileAndRows(QString hash, DeleteScope scope, CopyRemoval &removal)
{
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    // "Everywhere" is written before any byte moves, so a stop half-way still reaches
    // the phone and the backup disks.
    if (scope == DeleteScope::all) {
        const qint64 now = clock().epochMs();
        QCoro::Task<> recording = runBulkTransaction<void>(
            *db, [hash, now](SqliteConnection &c) { recordPendingDeletion(c, hash, now); });
        co_await std::move(recording);
        reachRemovalStep(RemovalStep::Recorded);
    }
    co_await deleteFileFromDisks(hash, scope, removal);
    QCoro::Task<> finishing
        = runBulkTransaction<void>(*db, [hash, scope](SqliteConnection &c) { finishFileRows(c, hash, scope); });
    co_await std::move(finishing);
    reachRemovalStep(RemovalStep::FileRowsSettled);
}

QCoro::Task<> SafetyPart::deleteOneFile(QString hash, DeleteScope scope)
{
    CopyRemoval removal = newCopyRemoval();
    co_await deleteThumbnail(hash);
    co_await deleteFileAndRows(std::move(hash), scope, removal);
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
    CopyRemoval removal = newCopyRemoval();
    // A fixed order, so a failure part-way leaves a predictable remainder.
    QStringList hashes(selected.cbegin(), selected.cend());
    hashes.sort();
    for (const QString &hash : hashes) {
        co_await deleteThumbnail(hash);
        co_await deleteFileAndRows(hash, *scope, removal);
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
    CopyRemoval removal = newCopyRemoval();
    co_await deleteFileAndRows(hash, *scope, removal);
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

QCoro::Task<> SafetyPart::recoverUnfinishedRemovals()
{
    if (!host.catalogueDatabase())
        co_return;
    QCoro::Task<> recovering = corvanta::recoverUnfinishedRemovals(openCatalogue());
    co_await std::move(recovering);
}

QCoro::Task<> SafetyPart::removeFromCatalogue(QString hash)
{
    if (hash.isEmpty())
        co_return;
    SafetyHost &h = host;
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    co_await deleteRows(*db, hash);
    co_await deleteThumbnail(hash);
    if (!h.homeExists())
        co_return;
    h.removeFileFromLists(hash);
    co_await h.refreshPins();
}

} // namespace corvanta
