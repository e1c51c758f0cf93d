#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvanta {

class SqliteConnection;

// The trigram index behind the search: one folded text per file (name, description,
// tags, every copy path) in `search_index`, kept in step through `search_changes`,
// which triggers on files, copies and tags fill with the ids of changed files. Writers
// stay cheap, any program writing the catalogue keeps working, and a change commits
// with the write that made it.

// The text rule and fold()'s Unicode version; another value rebuilds the index.
QString searchIndexFormat();

// Creates what is missing (one transaction, user_version untouched). A new index,
// or one of another format (dropped first), records every file as changed.
void setUpSearchIndex(SqliteConnection &db);

// Files changed since their row was written (the count stops at `cap`).
qint64 pendingSearchChanges(SqliteConnection &db, qint64 cap);

// Rewrites the rows of up to `limit` changed files and deletes their change records,
// in one transaction, so a crash loses no change. Answers how many it took.
int refreshSearchIndex(SqliteConnection &db, int limit);

// The indexed text of one file: the folded texts, empty ones and those contained in
// another left out, joined by line breaks.
QString searchIndexText(
    const QString &name, const std::optional<QString> &description, const QStringList &tags, const QStringList &paths);

} // namespace corvanta
