#include "map/map_part.h"

#include "catalogue/catalogue_database.h"
#include "map/map_pins.h"
#include "map/map_web_view.h"
#include "map/pin_refresh.h"
#include "shell/home_controller.h"

namespace corvanta {

MapPart::MapPart(HomeController &home)
    : home(home)
{
}

MapPart::~MapPart()
{
    // The view goes first: nothing it reports may reach a half-destroyed part.
    if (m_webView) {
        QObject::disconnect(m_webView.get(), nullptr, nullptr, nullptr);
        m_webView.reset();
    }
}

QCoro::Task<> MapPart::_refreshPinsFromDb()
{
    // Before the catalogue is open there is nothing to read.
    if (!home.catalogueDatabase)
        co_return;
    co_await refreshPinsFromDb(home, home.catalogueDatabase);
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
