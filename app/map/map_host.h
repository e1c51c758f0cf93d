#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "volumes/path_service.h"

namespace corvanta {

class CatalogueDatabase;

// What the map needs of the screen around it; the shell implements it, tests fake it.
// The map lies below the shell and the search, so it reaches them only through here.
class MapHost {
public:
    virtual ~MapHost() = default;

    virtual std::shared_ptr<CatalogueDatabase> catalogue() const = 0;
    // The home screen still exists.
    virtual bool homeExists() const = 0;
    // Applies a change of the shown state, then one redraw while the screen exists.
    virtual void stateUpdate(const std::function<void()> &change) = 0;

    // The search's state and its run.
    virtual bool textSearchActive() const = 0;
    virtual void setTextSearchActive(bool active) = 0;
    virtual QList<MapPin> searchResults() const = 0;
    virtual QString searchFieldText() const = 0;
    virtual QCoro::Task<> runSearch(QString text, bool allowPlaceLookup) = 0;

    // A move of the map closes the location browser under the browser's own rule.
    virtual void closeBrowserOnMapMove() = 0;
    virtual bool scanning() const = 0;
    virtual const VolumeRootMap &volumeRoots() const = 0;
    virtual QCoro::Task<> openWithSystem(QString path) = 0;
    // The loopback port that serves /thumbnail.
    virtual int thumbnailPort() const = 0;
};

} // namespace corvanta
