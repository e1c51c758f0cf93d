#pragma once

#include "search/search_statement.h"

namespace corvanta {

class SqliteConnection;

// A search brings this many changed files up to date itself; with more pending it
// reads the tables directly and leaves the rest to the background.
constexpr qint64 kSearchRefreshLimit = 1000;
// A search with more matches shows this many newest ones first, then all of them.
constexpr int kSearchFirstPage = 500;

struct SearchQueryOutcome {
    QList<MapPin> pins; // as readSearchPins gives them
    qint64 matches = 0; // all of them, when only a first page was read
    bool usedIndex = false;
    bool consumedChanges = false;
    bool tooManyPending = false;
};

// One search as one worker request, so no write falls between bringing the index up
// to date and reading it. Without a ready index, with a line break in a text or with
// too many pending changes it reads the tables directly.
SearchQueryOutcome searchCatalogue(SqliteConnection &db, const SearchRequest &request, bool indexReady);

} // namespace corvanta
