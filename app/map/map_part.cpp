#include "map/map_part.h"

#include "shell/home_controller.h"

namespace corvanta {

MapPart::MapPart(HomeController &home)
    : home(home)
{
}

MapPart::~MapPart() = default;

QCoro::Task<> MapPart::initMapView()
{
    co_return;
}

QCoro::Task<> MapPart::_refreshPinsFromDb()
{
    co_return;
}

QCoro::Task<> MapPart::scheduleAutoThumbnails()
{
    co_return;
}

void MapPart::cancelGeotag()
{
    home.redraw([this] {
        geotagActive = false;
        geotagHash.reset();
        geotagName.clear();
        geotagFolder.clear();
        geotagCreatedAt.reset();
    });
}

} // namespace corvanta
