#pragma once

#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

namespace corvanta {

// The four folders a phone's files land in. On this system they are the XDG user
// folders (Videos for the movies) when those lie below HOME, as the home scan takes
// them, else HOME/Pictures, /Movies, /Music, /Documents.
struct PhoneMediaRoots {
    QString pictures;
    QString movies;
    QString music;
    QString documents;
};
PhoneMediaRoots phoneMediaRoots();

// Longest file name the file systems here take, in bytes of its UTF-8 form.
inline constexpr qsizetype kMaxNameBytes = 255;

// "photo", "video", "audio", "document" or "other" from a description's `mediaType`
// (integer code or text, absent: "photo"); a text is kept as it is.
QString phoneKindName(const nlohmann::ordered_json &file);

// One path segment a received file may take as its name: not empty, ".", "..", no
// "/" or NUL, at most 255 bytes, and not the name of our own temporary files.
bool isUsableReceivedName(const QString &name);

// Trailing spaces and dots go from every "/"-separated segment.
QString sanitizeAlbumPath(const QString &album);

// The folder of a received file of this kind, album and year ("" = the current local
// year); none when the album gives no folder below the base. With a root, the folder
// lies below it (a volume's album folder) instead of the user's media folders.
std::optional<QString> phoneAlbumFolder(const QString &kind, const QString &album, const QString &year,
    bool videoRoot = false, const std::optional<QString> &root = std::nullopt);

// Where a described phone file lands; none when its name or album is unusable.
std::optional<QString> phoneFileDestination(const nlohmann::ordered_json &file);

bool isMessagingAppFolder(const QString &path, const QString &folder);

// A phone path as kept in copies.path: "/" separators, no drive letter, no storage
// prefix, always starting with "/".
QString normalizePhonePath(const QString &path);

// Whether a computer copy already sits in the phone's album folder (the camera roll:
// a "camera" folder followed by a year folder).
bool isInAlbumFolder(const QString &path, const QString &album);

// "a (n).jpg" for "a.jpg": the extension from the last "." unless that is the first
// character; the base is shortened, at a character boundary, to keep 255 bytes.
QString numberedName(const QString &name, int n);

} // namespace corvanta
