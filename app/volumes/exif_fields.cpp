/*
 * Pulls the EXIF dates and GPS angles out of pictures with exiv2 and turns them to and from JSON.
 * Bytes in memory pass through classify first, which decides by content whether exiv2 may see
 * them; an open descriptor is handed over unclassified, so that choice rests with its caller. Both
 * ways end in fieldsOf, and what exiv2 throws while opening or reading becomes empty fields.
 * fromJson mirrors toJson and, unlike the readers, does throw.
 */
#include "volumes/exif_fields.h"

#include <cstring>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

namespace corvanta::exif {
namespace {

std::once_flag g_setUp;

// ISO base media files that hold pictures, by their major brand; movies (isom, mp41,
// qt, 3gp…) are not pictures.
bool isPictureBrand(const unsigned char *brand)
{
    // Four characters each, padding space included: memcmp takes exactly four bytes, so "crx"
    // without its space would compare the end of the string with the brand's space and not match.
    static const char *const brands[]
        = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis", "crx ", "jxl "};
    for (const char *known : brands) {
        if (std::memcmp(brand, known, 4) == 0)
            return true;
    }
    return false;
}

std::optional<std::string> textOf(const Exiv2::ExifData &exif, const char *key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end())
        return std::nullopt;
    return found->toString();
}

std::optional<Angle> angleOf(const Exiv2::ExifData &exif, const char *valueKey, const char *referenceKey)
{
    const auto found = exif.findKey(Exiv2::ExifKey(valueKey));
    // The test for three components is what keeps at(i) in range below.
    if (found == exif.end() || found->count() != 3)
        return std::nullopt;
    Angle angle;
    const Exiv2::Value &value = found->value();
    // Signed and unsigned rationals live in different exiv2 classes, so each cast holds only under
    // its own type test. Division is left to gpsAngle: 30/1 and 1234/100 are kept as 30, 1 and
    // 1234, 100.
    if (value.typeId() == Exiv2::unsignedRational) {
        const auto &rationals = static_cast<const Exiv2::URationalValue &>(value).value_;
        for (int i = 0; i < 3; ++i) {
            angle.numerators[i] = rationals.at(i).first;
            angle.denominators[i] = rationals.at(i).second;
        }
    } else if (value.typeId() == Exiv2::signedRational) {
        const auto &rationals = static_cast<const Exiv2::RationalValue &>(value).value_;
        for (int i = 0; i < 3; ++i) {
            angle.numerators[i] = rationals.at(i).first;
            angle.denominators[i] = rationals.at(i).second;
        }
    } else {
        return std::nullopt;
    }
    // A missing reference is no failure: the empty text matches neither "S" nor "W" later, and the
    // angle keeps its sign.
    angle.reference = textOf(exif, referenceKey).value_or(std::string());
    return angle;
}

Fields fieldsOf(Exiv2::Image::AutoPtr image)
{
    Fields fields;
    if (!image.get())
        return fields;
    // May throw on damaged data; the two public readers catch it. The ExifData below belongs to
    // the image, so the values are copied out before the image is freed on return.
    image->readMetadata();
    const Exiv2::ExifData &exif = image->exifData();
    if (exif.empty())
        return fields;
    // Set even when none of the four fields turns up, which tells a picture with other EXIF data
    // from one with none.
    fields.any = true;
    fields.dateTimeOriginal = textOf(exif, "Exif.Photo.DateTimeOriginal");
    fields.dateTime = textOf(exif, "Exif.Image.DateTime");
    fields.latitude = angleOf(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    fields.longitude = angleOf(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    return fields;
}

nlohmann::json angleJson(const Angle &angle)
{
    nlohmann::json out;
    // Sent undivided, since a zero denominator would give infinity or NaN, which JSON numbers
    // cannot hold.
    out["num"] = {angle.numerators[0], angle.numerators[1], angle.numerators[2]};
    out["den"] = {angle.denominators[0], angle.denominators[1], angle.denominators[2]};
    out["ref"] = angle.reference;
    return out;
}

Angle angleFrom(const nlohmann::json &json)
{
    Angle angle;
    const auto &num = json.at("num");
    const auto &den = json.at("den");
    // A wrong length throws here, a missing key in at() and a wrong type in get(), so no
    // half-filled angle is returned.
    if (!num.is_array() || !den.is_array() || num.size() != 3 || den.size() != 3)
        throw std::invalid_argument("angle");
    for (std::size_t i = 0; i < 3; ++i) {
        angle.numerators[i] = num.at(i).get<double>();
        angle.denominators[i] = den.at(i).get<double>();
    }
    angle.reference = json.at("ref").get<std::string>();
    return angle;
}

} // namespace

Container classify(const unsigned char *head, std::size_t size)
{
    if (!head || size < 12)
        return Container::NotAnImage;
    // Settled by brand without asking exiv2: "heic" at bytes 8 to 11 gives ImageAnywhere, "isom"
    // gives NotAnImage. The 12-byte minimum above keeps this read in range.
    if (std::memcmp(head + 4, "ftyp", 4) == 0)
        return isPictureBrand(head + 8) ? Container::ImageAnywhere : Container::NotAnImage;
    int type = Exiv2::ImageType::none;
    try {
        type = Exiv2::ImageFactory::getType(head, long(size));
    } catch (...) {
        return Container::NotAnImage;
    }
    // An allow list: a type exiv2 recognises but which is not named here is refused like an
    // unknown one.
    switch (type) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::exv:
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::png:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::psd:
    case Exiv2::ImageType::jp2:
    case Exiv2::ImageType::rw2:
    case Exiv2::ImageType::pgf:
    case Exiv2::ImageType::webp:
        return Container::Image;
    default:
        return Container::NotAnImage;
    }
}

void setUpLibrary()
{
    std::call_once(g_setUp, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    });
}

Fields fieldsFromBytes(const unsigned char *data, std::size_t size)
{
    setUpLibrary();
    if (classify(data, size) == Container::NotAnImage)
        return {};
    try {
        return fieldsOf(Exiv2::ImageFactory::open(data, long(size)));
    } catch (...) {
        // A damaged or truncated header: the reader knows nothing.
        return {};
    }
}

Fields fieldsFromDescriptor(int fd)
{
    setUpLibrary();
    try {
        // The name is never parsed for a protocol or a scheme: it is the open file.
        return fieldsOf(Exiv2::ImageFactory::open("/proc/self/fd/" + std::to_string(fd)));
    } catch (...) {
        return {};
    }
}

// Absent fields are left out rather than written as null, because fromJson takes a key it finds as
// filled and would throw on null.
nlohmann::json toJson(const Fields &fields)
{
    nlohmann::json out = nlohmann::json::object();
    out["any"] = fields.any;
    if (fields.dateTimeOriginal)
        out["original"] = *fields.dateTimeOriginal;
    if (fields.dateTime)
        out["datetime"] = *fields.dateTime;
    if (fields.latitude)
        out["lat"] = angleJson(*fields.latitude);
    if (fields.longitude)
        out["lng"] = angleJson(*fields.longitude);
    return out;
}

Fields fromJson(const nlohmann::json &json)
{
    if (!json.is_object())
        throw std::invalid_argument("fields");
    Fields fields;
    fields.any = json.at("any").get<bool>();
    if (const auto it = json.find("original"); it != json.end())
        fields.dateTimeOriginal = it->get<std::string>();
    if (const auto it = json.find("datetime"); it != json.end())
        fields.dateTime = it->get<std::string>();
    if (const auto it = json.find("lat"); it != json.end())
        fields.latitude = angleFrom(*it);
    if (const auto it = json.find("lng"); it != json.end())
        fields.longitude = angleFrom(*it);
    return fields;
}

} // namespace corvanta::exif
