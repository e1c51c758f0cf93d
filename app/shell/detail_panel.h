#pragma once

#include <functional>
#include <memory>

#include "core/path_service.h"
#include "map/map_pin.h"

namespace corvanta {

class CatalogueDatabase;
class HomeController;

// What the home screen hands to the panel that shows one file: the file, the catalogue,
// the volume roots, and the actions for close, previous, next, delete, refreshing the
// pins after a change and showing another file. onPrevious and onNext are empty when
// there is no such file.
struct DetailPanel {
    MapPin file;
    std::shared_ptr<CatalogueDatabase> database;
    VolumeRootMap volumeRoots;
    std::function<void()> onClose;
    std::function<void()> onRefreshPins;
    std::function<void()> onPrevious;
    std::function<void()> onNext;
    std::function<void()> onDelete;
    std::function<void(MapPin)> onShowFile;
    bool hasPrevious = false;
    bool hasNext = false;
};

// Built on every redraw while a file is shown; it holds the two neighbours, not the list.
DetailPanel buildDetailPanel(HomeController &home, const MapPin &shown);

} // namespace corvanta
