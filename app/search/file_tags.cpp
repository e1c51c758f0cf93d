/*
 * Writes the description and tags edited in the file details panel to the catalogue, and reads the
 * panel's tag suggestions from it. The coroutines hold the panel shared across their database
 * waits. Those tied to a file take its fingerprint before the first wait, so a write goes to the
 * file shown at the start even if the panel moves on. A tag enters or leaves the panel's list only
 * after its statements have run.
 */
#include "search/file_tags.h"

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/text_bounds.h"
#include "core/log_service.h"

namespace corvanta {
namespace {

// The panel may have been closed or moved to another file during a wait: only
// then does a redraw belong to it.
bool stillShows(const FileTagPanel &panel, const QString &fingerprint)
{
    return panel.exists() && panel.fingerprint() == fingerprint;
}

} // namespace

QCoro::Task<> saveFileDescription(std::shared_ptr<FileTagPanel> panel)
{
    const QString description = panel->descriptionInput().trimmed();
    const QString fingerprint = panel->fingerprint();
    // Text over the limit is refused whole, not cut: the stored description stays and the panel
    // gets no onChanged().
    if (!withinBytes(description, kMaxDescriptionBytes)) {
        log(QStringLiteral("[TAG] Descrizione oltre %1 byte rifiutata per %2")
                .arg(kMaxDescriptionBytes)
                .arg(fingerprint));
        co_return;
    }
    QCoro::Task<> update = executeSql(panel->database(),
        QStringLiteral("UPDATE files SET description = ? WHERE hash = ?"), sqlArgs(description, fingerprint));
    co_await std::move(update);
    panel->onChanged();
}

QCoro::Task<> addFileTag(std::shared_ptr<FileTagPanel> panel, std::optional<QString> given)
{
    // A given tag wins over the input field, even when it is blank.
    const QString tag = given.value_or(panel->tagInput()).trimmed();
    const QString fingerprint = panel->fingerprint();
    // The comparison is case-sensitive, so "Mare" can be added beside "mare".
    if (tag.isEmpty() || panel->tags().contains(tag))
        co_return;
    if (!withinBytes(tag, kMaxTagBytes)) {
        log(QStringLiteral("[TAG] Tag oltre %1 byte rifiutato per %2").arg(kMaxTagBytes).arg(fingerprint));
        co_return;
    }
    const SqlExecutor &db = panel->database();

    // A file deleted meanwhile has no id: an insert would store nothing, yet the
    // tag would be counted and shown.
    auto idSelect = customSelect(
        db, QStringLiteral("SELECT id FROM files WHERE hash = ?"), {SqlVariable::withString(fingerprint)});
    const std::optional<ResultRow> idRow = co_await selectFirstOrNull(std::move(idSelect));
    if (!idRow)
        co_return;
    const qint64 fileId = readColumn<qint64>(*idRow, u"id");

    QCoro::Task<> insert = executeSql(
        db, QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) VALUES (?, ?)"), sqlArgs(fileId, tag));
    co_await std::move(insert);
    // One statement both creates and raises the count, so no wait falls between reading and
    // writing it. ON CONFLICT(tag) needs a unique key on that column.
    QCoro::Task<> count = executeSql(db,
        QStringLiteral("INSERT INTO tag_dictionary (tag, use_count) VALUES (?, 1) "
                       "ON CONFLICT(tag) DO UPDATE SET use_count = use_count + 1"),
        sqlArgs(tag));
    co_await std::move(count);
    // Two additions started together both passed the check above: one chip only.
    if (stillShows(*panel, fingerprint) && !panel->tags().contains(tag))
        panel->appendTagToList(tag);
    // Runs even if the panel now shows another file, because the catalogue has changed either way.
    panel->onChanged();
}

QCoro::Task<> removeFileTag(std::shared_ptr<FileTagPanel> panel, QString tag)
{
    const QString fingerprint = panel->fingerprint();
    // For a file no longer in the catalogue the subquery gives NULL, which matches no row. The
    // tag's use_count stays as it is, so suggestions can still offer it.
    QCoro::Task<> removal = executeSql(panel->database(),
        QStringLiteral("DELETE FROM tags WHERE file_id = (SELECT id FROM files WHERE hash = ?) AND tag = ?"),
        sqlArgs(fingerprint, tag));
    co_await std::move(removal);
    if (stillShows(*panel, fingerprint))
        panel->removeTagFromList(tag);
    panel->onChanged();
}

QCoro::Task<> loadTagSuggestions(std::shared_ptr<FileTagPanel> panel)
{
    auto select = customSelect(
        panel->database(), QStringLiteral("SELECT tag FROM tag_dictionary ORDER BY use_count DESC, tag ASC"));
    const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
    // Suggestions belong to no particular file, so an open panel is enough here.
    if (!panel->exists())
        co_return;
    QStringList tags;
    for (const ResultRow &row : rows) {
        // NULL is read as empty text and left out, as setTagSuggestions() expects.
        const QString tag = readOptionalColumn<QString>(row, u"tag").value_or(QString());
        if (!tag.isEmpty())
            tags.append(tag);
    }
    panel->setTagSuggestions(tags);
}

} // namespace corvanta
