#include "shell/file_lists.h"

#include "shell/home_controller.h"

namespace corvanta {

void removeFileFromLists(HomeController &home, const QString &hash)
{
    MapPart &map = home.map();
    const auto sameFile = [&hash](const MapPin &pin) { return pin.id == hash; };
    QList<QVariantMap> unsafe = map.unsafeFiles();
    unsafe.removeIf([&hash](const QVariantMap &row) { return row.value(QStringLiteral("hash")).toString() == hash; });
    QList<MapPin> gps = map.gpsPins();
    gps.removeIf(sameFile);
    QList<MapPin> filtered = map.filteredPins();
    filtered.removeIf(sameFile);
    map.setUnsafeFiles(std::move(unsafe));
    map.setGpsPins(std::move(gps));
    map.setFilteredPins(std::move(filtered));
}

} // namespace corvanta
