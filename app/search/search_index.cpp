/*
 * Keeps a trigram full-text table in step with the catalogue. setUpSearchIndex() creates the
 * tables and triggers and must run first; from then on writes to files, copies and tags leave file
 * ids in search_changes. refreshSearchIndex() takes those ids in ascending batches, reads the
 * current texts, rewrites the rows and removes the ids, while pendingSearchChanges() tells how
 * many wait. The two writing functions each run in one transaction and roll back on an exception,
 * so rows, change records and the stored format stay in agreement.
 */
#include "search/search_index.h"

#include <QHash>
#include <QSet>

#include <algorithm>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "catalogue/text_fold.h"

namespace corvanta {
namespace {

// Version 1: name, description, tags and copy paths, folded, contained texts dropped.
constexpr int kTextRule = 1;

// Each trigger adds the file once, without a conflict to resolve: an upsert's update runs
// the triggers it fires under its own abort policy, which overrides their OR IGNORE, so a
// file already waiting made the whole statement (and its scan batch) fail.
#define CORVANTA_NOTE_CHANGE(ID)                                                                                       \
    "INSERT INTO search_changes (file_id) SELECT " ID " WHERE NOT EXISTS "                                             \
    "(SELECT 1 FROM search_changes WHERE file_id = " ID "); "

// The name is kept apart from the statement because the set-up drops the trigger by name before
// creating it; it must equal the name inside the SQL.
struct SearchTrigger {
    const char *name;
    const char *sql;
};

// An update can move a copy or a tag from one file to another, so those triggers record both the
// old and the new id. The files trigger lists name and description, the two columns that enter the
// text, so an update setting other columns records nothing.
const SearchTrigger kTriggers[] = {
    {"search_files_insert",
        "CREATE TRIGGER search_files_insert AFTER INSERT ON files BEGIN " CORVANTA_NOTE_CHANGE("NEW.id") "END"},
    {"search_files_delete",
        "CREATE TRIGGER search_files_delete AFTER DELETE ON files BEGIN " CORVANTA_NOTE_CHANGE("OLD.id") "END"},
    {"search_files_update",
        "CREATE TRIGGER search_files_update AFTER UPDATE OF name, description ON files BEGIN " CORVANTA_NOTE_CHANGE(
            "NEW.id") "END"},
    {"search_copies_insert",
        "CREATE TRIGGER search_copies_insert AFTER INSERT ON copies BEGIN " CORVANTA_NOTE_CHANGE("NEW.file_id") "END"},
    {"search_copies_delete",
        "CREATE TRIGGER search_copies_delete AFTER DELETE ON copies BEGIN " CORVANTA_NOTE_CHANGE("OLD.file_id") "END"},
    {"search_copies_update",
        "CREATE TRIGGER search_copies_update AFTER UPDATE OF path, file_id ON copies BEGIN " CORVANTA_NOTE_CHANGE(
            "OLD.file_id") CORVANTA_NOTE_CHANGE("NEW.file_id") "END"},
    {"search_tags_insert",
        "CREATE TRIGGER search_tags_insert AFTER INSERT ON tags BEGIN " CORVANTA_NOTE_CHANGE("NEW.file_id") "END"},
    {"search_tags_delete",
        "CREATE TRIGGER search_tags_delete AFTER DELETE ON tags BEGIN " CORVANTA_NOTE_CHANGE("OLD.file_id") "END"},
    {"search_tags_update",
        "CREATE TRIGGER search_tags_update AFTER UPDATE ON tags BEGIN " CORVANTA_NOTE_CHANGE("OLD.file_id")
            CORVANTA_NOTE_CHANGE("NEW.file_id") "END"},
};

#undef CORVANTA_NOTE_CHANGE

// Callers pass an index within the columns they selected; a value that is not an integer reads as
// 0.
qint64 intAt(const ResultRow &row, size_t i)
{
    const SqlValue &v = row.values()[i];
    return v.isInteger() ? v.integer() : 0;
}

// NULL stays apart from an empty text, and a value stored with another type is turned into text.
std::optional<QString> textAt(const ResultRow &row, size_t i)
{
    const SqlValue &v = row.values()[i];
    if (v.isNull())
        return std::nullopt;
    return v.isText() ? v.text() : v.displayText();
}

// What one file contributes, gathered from three tables before its row is written.
struct FileTexts {
    QString name;
    std::optional<QString> description;
    QStringList tags;
    QStringList paths;
};

} // namespace

QString searchIndexFormat()
{
    // Raise kTextRule whenever searchIndexText() gives other output for the same input: the
    // changed format makes setUpSearchIndex() drop the table and record every file again.
    return QStringLiteral("%1:%2").arg(kTextRule).arg(foldUnicodeVersion());
}

void setUpSearchIndex(SqliteConnection &db)
{
    // Schema changes are transactional in SQLite, so a failure half-way leaves the earlier tables,
    // triggers and format as they were.
    detail::bulkBegin(db, 0);
    try {
        db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS search_meta (key TEXT PRIMARY KEY, value TEXT)"));
        const auto format = db.select(QStringLiteral("SELECT value FROM search_meta WHERE key = 'format'"));
        // A missing row or a NULL value does not equal the current format, so an index without a
        // known format is rebuilt.
        const bool sameFormat = !format.empty() && textAt(format.front(), 0) == searchIndexFormat();
        const bool exists
            = !db.select(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'search_index'")).empty();
        if (exists && !sameFormat)
            db.execute(QStringLiteral("DROP TABLE search_index"));
        const bool fresh = !exists || !sameFormat;
        // Case-sensitive matching is enough since the stored text is already folded; whoever
        // queries the table has to fold the searched text too.
        db.execute(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(body, "
                                  "tokenize = 'trigram case_sensitive 1')"));
        db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS search_changes (file_id INTEGER PRIMARY KEY)"));
        // Made anew each time, so a catalogue with an older form of a trigger gets this one.
        for (const SearchTrigger &trigger : kTriggers) {
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + QLatin1String(trigger.name));
            db.execute(QString::fromLatin1(trigger.sql));
        }
        // Volume and path together: with volume_id alone the planner walks a whole volume's copies for every
        // path lookup of the scan and the watchers.
        db.execute(QStringLiteral("DROP INDEX IF EXISTS copies_volume_id"));
        db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS copies_volume_path ON copies (volume_id, path)"));
        db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS files_created_at ON files (created_at)"));
        if (fresh) {
            // Records ids only; refreshSearchIndex() reads the texts later, which keeps this
            // transaction short. OR IGNORE passes over ids that already wait.
            db.execute(QStringLiteral("INSERT OR IGNORE INTO search_changes (file_id) SELECT id FROM files"));
            // Stored in the same transaction as the change records, so the new format is never
            // committed without the list of files still to be indexed.
            db.execute(QStringLiteral("INSERT OR REPLACE INTO search_meta (key, value) VALUES ('format', ?)"),
                sqlArgs(searchIndexFormat()));
        }
        commitOrRollBack(db, 0);
    } catch (...) {
        rollBack(db, 0);
        throw;
    }
}

qint64 pendingSearchChanges(SqliteConnection &db, qint64 cap)
{
    // The inner LIMIT ends the scan early: with a cap of 500 and 80000 ids waiting, the answer is
    // 500. To tell "more than n", pass n + 1.
    const auto rows
        = db.select(QStringLiteral("SELECT COUNT(*) AS n FROM (SELECT 1 FROM search_changes LIMIT ?)"), sqlArgs(cap));
    return intAt(rows.front(), 0);
}

int refreshSearchIndex(SqliteConnection &db, int limit)
{
    detail::bulkBegin(db, 0);
    try {
        // The order matters: the batch is the lowest waiting ids, so its first and last rows bound
        // it and no other waiting id lies between them. The range delete at the end depends on
        // that.
        const auto changed
            = db.select(QStringLiteral("SELECT file_id FROM search_changes ORDER BY file_id LIMIT ?"), sqlArgs(limit));
        if (changed.empty()) {
            commitOrRollBack(db, 0);
            return 0;
        }
        const qint64 low = intAt(changed.front(), 0);
        const qint64 high = intAt(changed.back(), 0);
        QHash<qint64, FileTexts> texts;
        auto addFile = [&texts](const ResultRow &row) {
            FileTexts &t = texts[intAt(row, 0)];
            t.name = textAt(row, 1).value_or(QString());
            t.description = textAt(row, 2);
        };
        auto addTag = [&texts](const ResultRow &row) {
            // find() and not operator[], which would create an entry for a tag whose file is gone
            // and so bring that file back into the index.
            if (auto it = texts.find(intAt(row, 0)); it != texts.end())
                it->tags.append(textAt(row, 1).value_or(QString()));
        };
        auto addPath = [&texts](const ResultRow &row) {
            if (auto it = texts.find(intAt(row, 0)); it != texts.end())
                it->paths.append(textAt(row, 1).value_or(QString()));
        };
        // A first fill changes neighbouring ids: three range reads (the key indexes of
        // files, copies and tags all lead with the file id). Scattered changes are read
        // one file at a time instead, so a range never spans the whole catalogue.
        if (high - low < 4 * qint64(changed.size())) {
            const SqlArgs range = sqlArgs(low, high);
            for (const ResultRow &row :
                db.select(QStringLiteral("SELECT id, name, description FROM files WHERE id BETWEEN ? AND ?"), range))
                addFile(row);
            for (const ResultRow &row :
                db.select(QStringLiteral("SELECT file_id, tag FROM tags WHERE file_id BETWEEN ? AND ?"), range))
                addTag(row);
            for (const ResultRow &row :
                db.select(QStringLiteral("SELECT file_id, path FROM copies WHERE file_id BETWEEN ? AND ?"), range))
                addPath(row);
        } else {
            for (const ResultRow &change : changed) {
                const SqlArgs id = sqlArgs(intAt(change, 0));
                for (const ResultRow &row :
                    db.select(QStringLiteral("SELECT id, name, description FROM files WHERE id = ?"), id))
                    addFile(row);
                for (const ResultRow &row :
                    db.select(QStringLiteral("SELECT file_id, tag FROM tags WHERE file_id = ?"), id))
                    addTag(row);
                for (const ResultRow &row :
                    db.select(QStringLiteral("SELECT file_id, path FROM copies WHERE file_id = ?"), id))
                    addPath(row);
            }
        }
        // Walks the changed ids, not the texts, since a range read may also have picked up files
        // that did not change.
        for (const ResultRow &row : changed) {
            const qint64 id = intAt(row, 0);
            // The old row goes in either case; a deleted file has no entry in texts and gets no
            // new row.
            db.execute(QStringLiteral("DELETE FROM search_index WHERE rowid = ?"), sqlArgs(id));
            if (auto it = texts.constFind(id); it != texts.constEnd()) {
                db.execute(QStringLiteral("INSERT INTO search_index (rowid, body) VALUES (?, ?)"),
                    sqlArgs(id, searchIndexText(it->name, it->description, it->tags, it->paths)));
            }
        }
        db.execute(QStringLiteral("DELETE FROM search_changes WHERE file_id BETWEEN ? AND ?"), sqlArgs(low, high));
        commitOrRollBack(db, 0);
        // Deleted files count too, so an answer equal to limit means that more may wait.
        return int(changed.size());
    } catch (...) {
        // The change records come back with the rollback, so a later call takes the same files
        // again.
        rollBack(db, 0);
        throw;
    }
}

QString searchIndexText(
    const QString &name, const std::optional<QString> &description, const QStringList &tags, const QStringList &paths)
{
    QStringList all;
    all.reserve(2 + tags.size() + paths.size());
    all.append(fold(name));
    if (description)
        all.append(fold(*description));
    for (const QString &tag : tags)
        all.append(fold(tag));
    for (const QString &path : paths)
        all.append(fold(path));
    // Longest first: a text can only be contained in one at least as long.
    std::stable_sort(all.begin(), all.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QStringList kept;
    for (const QString &text : all) {
        if (text.isEmpty())
            continue;
        // With the longest texts first one pass is enough: the path "/foto/lago.jpg" is kept and
        // the name "lago.jpg" is dropped, as a substring search finds it in the path. Of two equal
        // texts the second is dropped.
        const bool contained
            = std::any_of(kept.cbegin(), kept.cend(), [&](const QString &k) { return k.contains(text); });
        if (!contained)
            kept.append(text);
    }
    // The line break keeps the end of one text and the start of the next from forming a match that
    // neither contains.
    return kept.join(QLatin1Char('\n'));
}

} // namespace corvanta
