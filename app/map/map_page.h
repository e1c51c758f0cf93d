#pragma once

#include <QString>

namespace corvanta {

// Where the map page's library comes from and what it is told at load time.
struct MapPageConfig {
    QString tileUrl; // raster tile template with {z}, {x}, {y}
    int thumbnailPort = 54324;
    QString thumbnailKey; // the loopback secret its thumbnail requests carry
    QString libraryDir = QStringLiteral("/usr/share/javascript/leaflet");
};

// The tile template when neither the environment nor the setting names one.
QString defaultMapTileUrl();

// The map page as one HTML text with its library inlined: a page without a base
// address may read no local file. A missing library file is logged once and leaves a
// dark page without a map.
QString mapPageHtml(const MapPageConfig &config);

} // namespace corvanta
