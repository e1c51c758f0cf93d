#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "platform/clock.h"
#include "search/search_dictionary.h"
#include "search/search_query.h"
#include "search/search_ticket.h"

namespace corvanta {

class CatalogueDatabase;
class SearchHost;
struct SearchIndexState;
struct SearchDictionaryState;

// The text of the search field, kept between builds of the screen.
struct TextFieldState {
    QString text;
};

// How much the search logs: 0 its "[SEARCH]" lines, 1 also the GPS lists and the
// place lookup's progress, 2 also the lookup's details. Process-wide, never stored.
int logLevel();
void setLogLevel(int level);

// The home controller's search state and the catalogue search: the field's handlers,
// the mode and media filter, the query with its dictionary variants and dates. Others
// read the state; it changes only through the operations here.
class SearchPart {
    Q_DISABLE_COPY_MOVE(SearchPart)
public:
    explicit SearchPart(SearchHost &host);
    virtual ~SearchPart();

    const TextFieldState &searchController() const { return m_searchController; }
    qint64 searchGeneration() const { return m_searchGeneration; }
    bool exactSearch() const { return m_exactSearch; }
    const SearchDictionary &searchDictionary() const { return m_searchDictionary; }
    std::optional<int> mediaTypeFilter() const { return m_mediaTypeFilter; }
    const QList<MapPin> &searchResults() const { return m_searchResults; }
    bool textSearchActive() const { return m_textSearchActive; }
    bool resultsOnMap() const { return m_resultsOnMap; }
    const std::optional<QString> &geoPlaceLabel() const { return m_geoPlaceLabel; }
    bool searchPending() const { return searchDebounceTimer.isActive(); }

    // The text the user typed into the search field.
    void setSearchText(const QString &text);
    void clearSearchText();
    void setMediaTypeFilter(std::optional<int> filter);
    void setTextSearchActive(bool active);
    // The place lookup's label and its merged list (the list beside the map follows).
    void setGeoPlaceLabel(std::optional<QString> label);
    void applyGeoMerge(QList<MapPin> merged);

    // The control panel's handlers.
    void onSearchTextChanged(const QString &text);
    QCoro::Task<> onSearchSubmitted(QString text);
    void toggleExactSearch();
    void onMediaTypeFilterChanged(std::optional<int> code);

    // Searches the catalogue for q and shows the matches; the debounce passes the text
    // as typed, every other caller trims it.
    virtual QCoro::Task<> runSearch(QString q, bool allowPlaceLookup = true, bool preferList = true);
    // The state of an emptied field.
    void clearSearchResults();
    // The map panel takes the screen back: the field emptied, the text search and its
    // results on the map ended, in one change.
    void leaveResultsOnMap();

    // "#nosafe": every file not safe yet as the search list, and those with a position
    // as pins. It takes a search ticket like a search.
    QCoro::Task<> showUnsafeFiles();
    void applyNosafeResults(const QList<MapPin> &list, bool anyPinnable);

    // Writes the files matching the field's text, with the field each matched in, to
    // the desktop folder; a failure is logged, never shown.
    QCoro::Task<> exportSearchResults();

    // The dictionary of the extended mode, rebuilt first when the catalogue's
    // signature has moved.
    QCoro::Task<> loadSearchDictionary();

    // Sets up the search index on the current catalogue (start-up, a replaced
    // catalogue); until then searches read the tables directly.
    QCoro::Task<> setUpSearchIndex();
    bool searchIndexReady() const;

    // Every writer of the search list takes one when it starts; only the newest may
    // still change the list (the unsafe-files list takes one too).
    qint64 takeSearchTicket() { return m_tickets.take(); }
    bool isCurrentSearchTicket(qint64 ticket) const { return m_tickets.isCurrent(ticket); }

    // Test seams: signature queries run so far; a gate awaited just before a search
    // (or the "#nosafe" list) sends its query.
    int signatureQueryCount() const { return m_signatureQueries; }
    void setQueryGate(std::function<QCoro::Task<>()> gate) { m_queryGate = std::move(gate); }

protected:
    SearchHost &host;
    Timer searchDebounceTimer;

private:
    // One search on the catalogue's worker, the index's state updated after it.
    QCoro::Task<SearchQueryOutcome> searchOnWorker(std::shared_ptr<CatalogueDatabase> db, SearchRequest request);

    void startIndexSetUp(const std::shared_ptr<CatalogueDatabase> &db);
    void startDrain(const std::shared_ptr<CatalogueDatabase> &db);
    bool indexReadyOn(const std::shared_ptr<CatalogueDatabase> &db) const;
    void searchAfterDebounce(const QString &text);
    void reRunForModeOrFilter();
    QCoro::Task<bool> dictionaryMayHaveMoved(std::shared_ptr<CatalogueDatabase> db);

    TextFieldState m_searchController;
    qint64 m_searchGeneration = 0;
    bool m_exactSearch = false;
    SearchDictionary m_searchDictionary;
    std::optional<int> m_mediaTypeFilter;
    QList<MapPin> m_searchResults;
    bool m_textSearchActive = false;
    bool m_resultsOnMap = false;
    std::optional<QString> m_geoPlaceLabel;

    SearchTickets m_tickets;
    std::shared_ptr<SearchIndexState> m_index;
    std::shared_ptr<SearchDictionaryState> m_dictionary;
    int m_signatureQueries = 0;
    std::function<QCoro::Task<>()> m_queryGate;
};

} // namespace corvanta
