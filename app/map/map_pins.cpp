#include "map/map_pins.h"

#include <QDateTime>

#include <cmath>

#include "map/geotag.h"
#include "map/map_part.h"

namespace corvanta {

QString mediaKindText(qint64 mediaType)
{
    switch (mediaType) {
    case 0:
        return QStringLiteral("photo");
    case 1:
        return QStringLiteral("video");
    case 2:
        return QStringLiteral("audio");
    case 3:
        return QStringLiteral("document");
    default:
        return QStringLiteral("other");
    }
}

bool hasNumericCoordinates(const MapPin &pin)
{
    return !std::isnan(pin.lat) && !std::isnan(pin.lng);
}

bool isUnsafePin(const MapPin &pin)
{
    return !pin.isSafe;
}

bool isInMapArea(const MapPin &pin, const MapPart &area)
{
    return area.areaLatMin() <= pin.lat && pin.lat <= area.areaLatMax() && area.areaLngMin() <= pin.lng
        && pin.lng <= area.areaLngMax();
}

QString pinDateText(const MapPin &pin)
{
    if (!pin.createdAt)
        return QString();
    return QDateTime::fromMSecsSinceEpoch(*pin.createdAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

namespace {

nlohmann::ordered_json head(const MapPin &pin, bool withName)
{
    nlohmann::ordered_json j;
    j["id"] = pin.id.toStdString();
    j["lat"] = pin.lat;
    j["lng"] = pin.lng;
    if (withName) {
        j["name"] = pin.name.toStdString();
        j["date"] = pinDateText(pin).toStdString();
    }
    j["copies"] = pin.copies;
    return j;
}

} // namespace

nlohmann::ordered_json pinToJson(const MapPin &pin)
{
    nlohmann::ordered_json j = head(pin, true);
    j["isSafe"] = pin.isSafe;
    j["hasPc"] = !pin.path.isEmpty();
    return j;
}

nlohmann::ordered_json pinToJsonUnsafe(const MapPin &pin)
{
    nlohmann::ordered_json j = head(pin, true);
    j["isSafe"] = false;
    j["hasPc"] = !pin.path.isEmpty();
    return j;
}

nlohmann::ordered_json pinToJsonWithoutSafeFlag(const MapPin &pin)
{
    nlohmann::ordered_json j = head(pin, true);
    j["hasPc"] = !pin.path.isEmpty();
    return j;
}

nlohmann::ordered_json pinToJsonCompact(const MapPin &pin)
{
    nlohmann::ordered_json j = head(pin, false);
    j["hasPc"] = !pin.path.isEmpty();
    return j;
}

QString pinsJsonArray(const QList<MapPin> &pins, PinForm form)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const MapPin &pin : pins) {
        if (hasNumericCoordinates(pin))
            array.push_back(form(pin));
    }
    return QString::fromStdString(array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::ordered_json browserEntryToPinJson(const LocatedFile &file)
{
    nlohmann::ordered_json j;
    j["id"] = file.hash.toStdString();
    j["lat"] = file.lat.value_or(0);
    j["lng"] = file.lng.value_or(0);
    j["name"] = file.name.toStdString();
    j["date"] = "";
    j["copies"] = file.copies.value_or(0);
    j["hasPc"] = true;
    return j;
}

} // namespace corvanta
