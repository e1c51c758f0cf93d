#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "platform/clock.h"
#include "search/search_dictionary.h"

namespace corvanta {

class HomeController;

// The text of the search field, kept between builds of the screen.
struct TextFieldState {
    QString text;
};

// The home controller's search state (operations filled in by the search work).
class SearchPart {
    Q_DISABLE_COPY_MOVE(SearchPart)
public:
    explicit SearchPart(HomeController &home);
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

    // Searches the catalogue for q and shows the matches (filled in by the search work).
    QCoro::Task<> runSearch(QString q, bool allowPlaceLookup = true, bool preferList = true);

protected:
    HomeController &home;
};

} // namespace corvanta
