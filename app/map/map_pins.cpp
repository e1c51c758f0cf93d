/*
 * Tests pins for position, safety and map area, and turns them into the JSON that the map page
 * receives. Each form function builds one JSON object, while pinsJsonArray writes a whole list.
 * For the four forms it knows by address it writes the text directly, and for another form it
 * calls the function for each pin. The key order and values therefore exist twice, in the form
 * functions and in appendPin, and a change to one must be made in the other.
 */
#include "map/map_pins.h"

#include <QDateTime>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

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
    // One missing coordinate is enough to rule the pin out.
    return !std::isnan(pin.lat) && !std::isnan(pin.lng);
}

bool isUnsafePin(const MapPin &pin)
{
    return !pin.isSafe;
}

bool isInMapArea(const MapPin &pin, const MapPart &area)
{
    // The borders count as inside. Comparisons with NaN are false, so a pin without a position is
    // never in the area, not even with the full range of -90 to 90 and -180 to 180. Nothing
    // matches if a minimum is greater than its maximum.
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
    // ordered_json keeps keys in the order they are inserted, so the order of these lines is the
    // order in the text. The callers add their own keys after "copies".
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
    // Written as false whatever the pin says, whereas pinToJsonWithoutSafeFlag leaves the key out
    // altogether.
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

namespace {

// One value as nlohmann's dump writes it, so the written array equals the dump of the
// forms above byte for byte.
template<typename T>
void appendValue(std::string &out, T &&value)
{
    // Compact output with non-ASCII characters left as they are. The replace handler puts the
    // Unicode replacement character in place of invalid UTF-8, where the default handler would
    // throw and lose the whole list.
    out += nlohmann::ordered_json(std::forward<T>(value))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Local date and time as pinDateText gives it. From 1970 to 2037 QDateTime reads the
// local time from localtime_r after a tzset, which the caller makes once for the whole
// list; before and after it has rules of its own, so it answers itself.
std::string localDateText(qint64 ms)
{
    constexpr qint64 kLastSecond = 2145916799; // 2037-12-31 23:59:59 UTC
    // Negative times are kept out because their remainder by 1000 would be negative too. For 1500
    // ms the division gives second 1 and the remainder gives ".500".
    if (ms >= 0 && ms / 1000 <= kLastSecond) {
        const time_t secs = time_t(ms / 1000);
        tm local{};
        if (localtime_r(&secs, &local)) {
            // The text takes 23 characters and a terminator for a four-digit year. tm counts years
            // from 1900 and months from 0, hence the additions below.
            char text[32];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(ms % 1000));
            return text;
        }
    }
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString();
}

// The fields of each form, in the forms' key order.
struct PinFields {
    bool nameAndDate;
    std::optional<bool> safe; // none: no "isSafe"; false: always false; true: the pin's
};

void appendPin(std::string &out, const MapPin &pin, const PinFields &fields)
{
    // Keys and punctuation are written by hand, while ids and names go through appendValue, which
    // adds the quotes and escapes what they contain.
    out += "{\"id\":";
    appendValue(out, pin.id.toStdString());
    out += ",\"lat\":";
    appendValue(out, pin.lat);
    out += ",\"lng\":";
    appendValue(out, pin.lng);
    if (fields.nameAndDate) {
        out += ",\"name\":";
        appendValue(out, pin.name.toStdString());
        out += ",\"date\":\"";
        // Digits, "-", ":", "." and " " only: nothing to escape.
        if (pin.createdAt)
            out += localDateText(*pin.createdAt);
        out += '"';
    }
    out += ",\"copies\":";
    appendValue(out, pin.copies);
    if (fields.safe) {
        out += ",\"isSafe\":";
        // True only if the form asks for the pin's own flag and that flag is set; a form with
        // false gives "false" even for a safe pin.
        out += *fields.safe && pin.isSafe ? "true" : "false";
    }
    out += ",\"hasPc\":";
    out += pin.path.isEmpty() ? "false" : "true";
    out += '}';
}

std::optional<PinFields> fieldsOf(PinForm form)
{
    // Forms are recognised by function address. A new form gives no fields here and takes the
    // slower path through its own function until it is added to this list.
    if (form == &pinToJson)
        return PinFields{true, true};
    if (form == &pinToJsonUnsafe)
        return PinFields{true, false};
    if (form == &pinToJsonWithoutSafeFlag)
        return PinFields{true, std::nullopt};
    if (form == &pinToJsonCompact)
        return PinFields{false, std::nullopt};
    return std::nullopt;
}

} // namespace

QString pinsJsonArray(const QList<MapPin> &pins, PinForm form)
{
    const std::optional<PinFields> fields = fieldsOf(form);
    if (!fields) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const MapPin &pin : pins) {
            // Pins without a position are left out here as in the direct path, so both give the
            // same array.
            if (hasNumericCoordinates(pin))
                array.push_back(form(pin));
        }
        return QString::fromStdString(array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    // Written straight into one text: a long list of JSON objects costs far more.
    if (fields->nameAndDate)
        tzset();
    std::string out = "[";
    for (const MapPin &pin : pins) {
        if (!hasNumericCoordinates(pin))
            continue;
        // The text holds just "[" until the first pin is written, so its length tells whether a
        // comma is due, even when the first pins of the list were skipped. A list with nothing to
        // show gives "[]".
        if (out.size() > 1)
            out += ',';
        appendPin(out, pin, *fields);
    }
    out += ']';
    return QString::fromStdString(out);
}

nlohmann::ordered_json browserEntryToPinJson(const LocatedFile &file)
{
    nlohmann::ordered_json j;
    j["id"] = file.hash.toStdString();
    // A missing coordinate becomes 0 here instead of dropping the file, so the caller has to
    // choose files that have a position.
    j["lat"] = file.lat.value_or(0);
    j["lng"] = file.lng.value_or(0);
    j["name"] = file.name.toStdString();
    // The date is sent empty, so the key is present as in the named pin forms; "isSafe" is left
    // out.
    j["date"] = "";
    j["copies"] = file.copies.value_or(0);
    j["hasPc"] = true;
    return j;
}

} // namespace corvanta
