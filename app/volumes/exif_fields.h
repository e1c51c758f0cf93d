#pragma once

// The raw EXIF fields the catalogue reads, taken from a file by the metadata library.
// Plain C++ and exiv2 only: the metadata worker program compiles this file too, so the
// library runs on outside bytes only there.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvanta::exif {

// One GPS angle as stored: degrees, minutes and seconds as rationals, and its reference.
struct Angle {
    double numerators[3] = {0, 0, 0};
    double denominators[3] = {0, 0, 0};
    std::string reference;
};

struct Fields {
    // The file held EXIF data at all.
    bool any = false;
    std::optional<std::string> dateTimeOriginal;
    std::optional<std::string> dateTime;
    std::optional<Angle> latitude;
    std::optional<Angle> longitude;
};

// What the library may be given. Video containers never: exiv2 0.27 loops for ever on
// some (a RIFF cut short), and their EXIF lies elsewhere anyway.
enum class Container {
    NotAnImage,
    // Parsed from the first bytes of the file.
    Image,
    // HEIF and its kin: the EXIF item may lie anywhere, so the file is read where needed.
    ImageAnywhere,
};

// By content, from at least the first 12 bytes of the file.
Container classify(const unsigned char *head, std::size_t size);

// Once per process, before any read (the XMP parser's set-up is not thread-safe).
void setUpLibrary();

// Every failure of the library gives empty fields.
Fields fieldsFromBytes(const unsigned char *data, std::size_t size);
// An open file, for ImageAnywhere.
Fields fieldsFromDescriptor(int fd);

// The worker's answer line and its reading; a line that does not parse throws.
nlohmann::json toJson(const Fields &fields);
Fields fromJson(const nlohmann::json &json);

} // namespace corvanta::exif
