#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "platform/clock.h"
#include "search/search_dictionary.h"

namespace corvanta {

class SearchHost;

// The text of the search field, kept between builds of the screen.
struct TextFieldState {
    QString text;
};

// The home controller's search state. Others read it; it changes only through the
// operations here, each with one notification (the search work adds its own).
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

    // The text the user typed into the search field.
    void setSearchText(const QString &text);
    void clearSearchText();
    void setMediaTypeFilter(std::optional<int> filter);
    void setTextSearchActive(bool active);

    // Searches the catalogue for q and shows the matches (filled in by the search work).
    QCoro::Task<> runSearch(QString q, bool allowPlaceLookup = true, bool preferList = true);

protected:
    SearchHost &host;
    Timer searchDebounceTimer;

private:
    TextFieldState m_searchController;
    qint64 m_searchGeneration = 0;
    bool m_exactSearch = false;
    SearchDictionary m_searchDictionary;
    std::optional<int> m_mediaTypeFilter;
    QList<MapPin> m_searchResults;
    bool m_textSearchActive = false;
    bool m_resultsOnMap = false;
    std::optional<QString> m_geoPlaceLabel;
};

} // namespace corvanta
