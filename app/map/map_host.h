#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"
#include "map/map_pin.h"

namespace corvanta {

class CatalogueDatabase;
class SqlExecutor;
class ThumbnailHost;
class VolumesPart;

// What the map part needs of the program around it; the shell implements it. The
// search state lies above the map, so the map reads it through here.
class MapHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    virtual const VolumesPart &volumes() const = 0;
    // Where the map's dialogs open.
    virtual QObject *uiContext() const = 0;
    virtual bool textSearchActive() const = 0;
    // The dashboard totals, reread after the pins.
    virtual void refreshTotals(std::shared_ptr<const SqlExecutor> db) = 0;

    // The search's state and its run, for the area filter and the page's reloads.
    virtual void endTextSearch() = 0;
    virtual QList<MapPin> searchResults() const = 0;
    virtual QString searchFieldText() const = 0;
    virtual QCoro::Task<> runSearch(QString text, bool allowPlaceLookup) = 0;
    // The search's state as the place search reads and writes it: each write is one
    // operation of the search.
    virtual qint64 searchGeneration() const = 0;
    virtual std::optional<int> mediaTypeFilter() const = 0;
    // The search's process-wide log level (0, 1 or 2).
    virtual int searchLogLevel() const = 0;
    virtual void setGeoPlaceLabel(std::optional<QString> label) = 0;
    // The merged list becomes the search results and the list beside the map, in one update.
    virtual void showGeoMergedResults(QList<MapPin> merged) = 0;
    // A move of the map closes the location browser under the browser's own rule.
    virtual void closeBrowserOnMapMove() = 0;
    virtual QCoro::Task<> openWithSystem(QString path) = 0;
    // The loopback port that serves /thumbnail.
    virtual int thumbnailPort() const = 0;

    // The map panel's neighbours. The defaults are those of a host without a screen:
    // no browser, no search on the map, no dialogs or notices.
    virtual bool browserOpen() const { return false; }
    // The browser closes for the map: no levels; its filter and count stay.
    virtual void closeBrowserForMap() { }
    virtual bool resultsOnMap() const { return false; }
    virtual std::optional<QString> geoPlaceLabel() const { return std::nullopt; }
    // The search field emptied, the text search and its results on the map ended.
    virtual void clearSearchForMap() { }
    // The field's text searched with the results shown on the map, not as a list.
    virtual QCoro::Task<> showSearchOnMap(QString) { co_return; }
    // Hides the map web view for a dialog; it shows again when the guard goes.
    virtual QCoro::Task<std::shared_ptr<void>> prepareForAction() { co_return std::shared_ptr<void>(); }
    virtual void showNotice(const QString &, qint64) { }
    virtual void showActionNotice(const QString &, qint64, const QString &, std::function<void()>) { }

    // What the thumbnail work needs; lives as long as this host.
    virtual ThumbnailHost &thumbnailHost() = 0;
};

} // namespace corvanta
