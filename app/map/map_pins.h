#pragma once

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include "map/map_pin.h"

namespace corvanta {

class MapPart;

// "photo", "video", "audio", "document" for media types 0 to 3, "other" otherwise.
QString mediaKindText(qint64 mediaType);

bool hasNumericCoordinates(const MapPin &pin);
bool isUnsafePin(const MapPin &pin);
// Inside the area bounds of the map, inclusive; NaN is never inside.
bool isInMapArea(const MapPin &pin, const MapPart &area);

// The capture time as the page shows it, "YYYY-MM-DD HH:MM:SS.mmm" local, or "".
QString pinDateText(const MapPin &pin);

// The JSON forms of a pin for the map page.
nlohmann::ordered_json pinToJson(const MapPin &pin);
nlohmann::ordered_json pinToJsonUnsafe(const MapPin &pin);
nlohmann::ordered_json pinToJsonWithoutSafeFlag(const MapPin &pin);
nlohmann::ordered_json pinToJsonCompact(const MapPin &pin);
// The pins with numeric coordinates as one JSON array text, in the given form.
using PinForm = nlohmann::ordered_json (*)(const MapPin &);
QString pinsJsonArray(const QList<MapPin> &pins, PinForm form = &pinToJson);

struct LocatedFile;
// A located file of a browser folder: no date, 0 copies when unknown, always on the computer.
nlohmann::ordered_json browserEntryToPinJson(const LocatedFile &file);

} // namespace corvanta
