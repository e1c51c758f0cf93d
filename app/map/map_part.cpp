#include "map/map_part.h"

#include "catalogue/catalogue_database.h"
#include "map/map_pins.h"
#include "map/pin_refresh.h"
#include "shell/home_controller.h"
#include "volumes/path_service.h"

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
    // Before the catalogue is open there is nothing to read.
    if (!home.catalogueDatabase)
        co_return;
    co_await refreshPinsFromDb(home, home.catalogueDatabase);
}

QString MapPart::resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
                                 const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const
{
    if (path.isEmpty())
        return {};
    return absoluteCopyPath(path, scanFrom, rootPath, volumeId, home.volumes()._volumeRoots);
}

void MapPart::runMapScript(const QString &)
{
}

void MapPart::pushPinsToMap()
{
    if (gpsPins.isEmpty())
        return;
    runMapScript(QStringLiteral("updatePins(") + pinsJsonArray(gpsPins) + QLatin1Char(')'));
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
