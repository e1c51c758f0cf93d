/*
 * Finds catalogue files that have copies but no path left for any of them, lets the user choose
 * which to forget, and deletes the rows of the chosen ones. The clean-up at the end drives it:
 * list, ask, remove, refresh the pins, then tell the user how many went. One SQL condition serves
 * both the listing and the deletion, so a file is judged again at the moment it would go. The
 * dialogs are reached through a shared slot of two functions, either of which may be empty. Since
 * the home can disappear during a wait, it is checked again before a dialog is shown or a row is
 * removed.
 */
#include "safety/ghost_records.h"

#include <QDateTime>

#include "catalogue/query.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// A local static is built on first use, so a registration made while other files' globals are
// being initialised still finds a constructed slot.
GhostScreens &screensSlot()
{
    static GhostScreens screens;
    return screens;
}

// Both queries must name the files table mf for this to fit. The first EXISTS leaves out files
// with no copy rows at all, and NULL and '' both count as no path: copies with NULL and '' make a
// ghost, while '' and '/a.jpg' do not.
const QString kGhostTest = QStringLiteral("EXISTS (SELECT 1 FROM copies fc WHERE fc.file_id = mf.id) "
                                          "AND NOT EXISTS (SELECT 1 FROM copies fc2 WHERE fc2.file_id = mf.id "
                                          "AND fc2.path IS NOT NULL AND fc2.path != '')");

} // namespace

GhostScreens setGhostScreens(GhostScreens screens)
{
    return std::exchange(screensSlot(), std::move(screens));
}

const GhostScreens &ghostScreens()
{
    return screensSlot();
}

QCoro::Task<QList<GhostFile>> listGhostFiles(const SqlExecutor &catalogue)
{
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(catalogue,
        QStringLiteral("SELECT mf.id, mf.hash, mf.name, mf.created_at FROM files mf WHERE ") + kGhostTest
            + QStringLiteral(" ORDER BY mf.created_at DESC")));
    QList<GhostFile> files;
    for (const ResultRow &row : rows) {
        GhostFile file;
        file.fileId = readColumn<qint64>(row, u"id");
        file.hash = readOptionalColumn<QString>(row, u"hash").value_or(QString());
        file.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
        file.createdAt = readOptionalColumn<qint64>(row, u"created_at");
        files.append(file);
    }
    co_return files;
}

// Each file has its own transaction, so an error part-way leaves the earlier removals in place and
// passes to the caller without a count.
QCoro::Task<qint64> removeGhostFiles(const SqlExecutor &catalogue, QList<qint64> fileIds)
{
    qint64 removed = 0;
    for (const qint64 fileId : fileIds) {
        // The phone may have sent the file again while the dialog was open: a file that
        // got a path back stays.
        QCoro::Task<bool> step = runInTransaction(catalogue, [fileId](TransactionHandle &tx) -> QCoro::Task<bool> {
            const CustomSelect select
                = customSelect(tx, QStringLiteral("SELECT mf.id FROM files mf WHERE mf.id = ? AND ") + kGhostTest,
                    {SqlVariable::withInt(fileId)});
            const std::optional<ResultRow> still = co_await selectFirstOrNull(select);
            if (!still)
                co_return false;
            // Rows that refer to the file go before the file itself, so no step leaves a copy or
            // tag pointing at a missing file.
            co_await executeSql(tx, QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sqlArgs(fileId));
            co_await executeSql(tx, QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(fileId));
            co_await executeSql(tx, QStringLiteral("DELETE FROM files WHERE id = ?"), sqlArgs(fileId));
            co_return true;
        });
        const bool gone = co_await std::move(step);
        // Files that turned out to have a path again are not counted, so the total can be lower
        // than the number ticked.
        if (gone)
            ++removed;
    }
    co_return removed;
}

QString ghostDateText(const GhostFile &file)
{
    // A stored 0 would otherwise be shown as a date around 1 January 1970.
    if (!file.createdAt || *file.createdAt <= 0)
        return {};
    return QDateTime::fromMSecsSinceEpoch(*file.createdAt).toString(QStringLiteral("yyyy-MM-dd"));
}

QCoro::Task<> SafetyPart::cleanupPhantomRecords()
{
    // The map comes back however this ends, an error included.
    const std::shared_ptr<void> shown = co_await host.prepareForAction();
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const QList<GhostFile> files = co_await listGhostFiles(*db);
    if (!host.homeExists())
        co_return;
    const GhostScreens &screens = ghostScreens();
    const AppLocalizations &texts = currentTexts();
    if (files.isEmpty()) {
        // The notice is optional, but without a choose function the clean-up stops, so nothing is
        // deleted unasked.
        if (screens.inform)
            screens.inform(host.uiContext(), texts.cleanUpGhostFilesText(), texts.noGhostFilesFoundText());
        co_return;
    }
    if (!screens.choose)
        co_return;
    QCoro::Task<std::optional<QList<qint64>>> asking = screens.choose(host.uiContext(), files);
    const std::optional<QList<qint64>> chosen = co_await std::move(asking);
    // The dialog may have stayed open for a long time, so the home is checked once more before
    // anything is deleted.
    if (!chosen || chosen->isEmpty() || !host.homeExists())
        co_return;
    const qint64 removed = co_await removeGhostFiles(*db, *chosen);
    co_await host.refreshPins();
    if (host.homeExists() && screens.inform)
        screens.inform(host.uiContext(), texts.doneText(), texts.ghostFilesRemovedText(removed));
}

} // namespace corvanta
