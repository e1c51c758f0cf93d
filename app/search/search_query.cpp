/*
 * Answers one search from the index when it can, else from the tables, then reads the pins and the
 * count of all matches.
 */
#include "search/search_query.h"

#include "catalogue/sqlite_connection.h"
#include "search/search_index.h"

namespace corvanta {

SearchQueryOutcome searchCatalogue(SqliteConnection &db, const SearchRequest &request, bool indexReady)
{
    SearchQueryOutcome out;
    std::optional<SearchStatement> statement;
    if (indexReady && indexCanAnswer(request)) {
        // One past the limit is enough to tell 1001 pending, too many, from 1000, still refreshed
        // here.
        const qint64 pending = pendingSearchChanges(db, kSearchRefreshLimit + 1);
        if (pending <= kSearchRefreshLimit) {
            if (pending > 0)
                out.consumedChanges = refreshSearchIndex(db, int(kSearchRefreshLimit)) > 0;
            statement = indexedSearchStatement(request);
            out.usedIndex = true;
        } else {
            out.tooManyPending = true;
        }
    }
    if (!statement)
        statement = fallbackSearchStatement(request);
    out.pins = readSearchPins(db, request, *statement);
    out.matches = out.pins.size();
    // Set only for a first page: with 500 pins read of 1200 matches, matches becomes 1200.
    if (!statement->countSql.isEmpty()) {
        const std::vector<ResultRow> counted = db.select(statement->countSql, statement->countArgs);
        if (!counted.empty())
            out.matches = counted.front().values().front().integer();
    }
    return out;
}

} // namespace corvanta
