#pragma once

#include <QString>

struct sqlite3;

namespace corvanta {

// Unicode lower case, the same mapping the search applies to what the user types.
// SQL's LOWER folds ASCII only, so every text compared with a typed query goes
// through this on both sides.
QString fold(const QString &text);

// The Unicode version behind fold(); an index of folded texts records it, so a Qt
// with other case tables rebuilds the index instead of missing matches.
int foldUnicodeVersion();

// Registers fold(text) on a connection: UTF-8, deterministic, direct-only. NULL gives
// NULL, as LOWER does. Never put into the schema: other programs open the catalogue
// without it.
void registerFoldFunction(sqlite3 *db);

} // namespace corvanta
