#pragma once

#include <QFuture>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "platform/clock.h"
#include "search/search_dictionary.h"
#include "search/search_ticket.h"

namespace corvanta {

class CatalogueDatabase;
class HomeController;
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
// the mode and media filter, the query with its dictionary variants and dates.
class SearchPart {
    Q_DISABLE_COPY_MOVE(SearchPart)
public:
    explicit SearchPart(HomeController &home);
    // A part over another host (tests record the map page and the neighbours).
    SearchPart(HomeController &home, std::unique_ptr<SearchHost> host);
    virtual ~SearchPart();

    TextFieldState searchController;
    Timer searchDebounceTimer;
    qint64 searchGeneration = 0;
    bool exactSearch = false;
    SearchDictionary searchDictionary;
    std::optional<int> mediaTypeFilter;
    QList<MapPin> searchResults;
    bool textSearchActive = false;
    bool resultsOnMap = false;
    std::optional<QString> geoPlaceLabel;

    // The control panel's handlers.
    void onSearchTextChanged(const QString &text);
    QCoro::Task<> onSearchSubmitted(QString text);
    void toggleExactSearch();
    void onMediaTypeFilterChanged(std::optional<int> code);

    // Searches the catalogue for q and shows the matches; the debounce passes the text
    // as typed, every other caller trims it.
    QCoro::Task<> runSearch(QString q, bool allowPlaceLookup = true, bool preferList = true);
    // The state of an emptied field.
    void clearSearchResults();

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

    SearchHost &host() { return *m_host; }

    // Test seams: signature queries run so far; a gate awaited just before a search
    // sends its query.
    int signatureQueryCount() const { return m_signatureQueries; }
    void setQueryGate(std::function<QCoro::Task<>()> gate) { m_queryGate = std::move(gate); }

protected:
    HomeController &home;

private:
    void startIndexSetUp(const std::shared_ptr<CatalogueDatabase> &db);
    void startDrain(const std::shared_ptr<CatalogueDatabase> &db);
    bool indexReadyOn(const std::shared_ptr<CatalogueDatabase> &db) const;
    void searchAfterDebounce(const QString &text);
    void reRunForModeOrFilter();
    QCoro::Task<bool> dictionaryMayHaveMoved(std::shared_ptr<CatalogueDatabase> db);

    std::unique_ptr<SearchHost> m_host;
    SearchTickets m_tickets;
    std::shared_ptr<SearchIndexState> m_index;
    std::shared_ptr<SearchDictionaryState> m_dictionary;
    int m_signatureQueries = 0;
    std::function<QCoro::Task<>()> m_queryGate;
};

} // namespace corvanta
