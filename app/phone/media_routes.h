#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

#include "phone/media_copies.h"

namespace corvanta {

class ApiRouter;
class PhoneHost;
class PhonePart;

// The edge size of a thumbnail.
inline constexpr int kThumbnailEdge = 200;
// Limits of the tools the thumbnail route runs.
inline constexpr qint64 kVideoFrameLimitMs = 8'000;
// How long the batch's status line stays.
inline constexpr qint64 kBatchStatusMs = 10'000;

// A fingerprint the thumbnail routes accept: its cache path and marker stay inside the
// cache folder (no slash, backslash or NUL, no leading dot, not empty).
bool isThumbnailRouteId(const QString &id);
// A cache file worth serving: at least 500 bytes starting FF D8.
bool isValidThumbnailCache(const QByteArray &bytes);
// The kind of a source file by its extension; of a catalogue media type.
QString thumbnailKindOfPath(const QString &path);
QString thumbnailKindOfMediaType(const SqlValue &mediaType);
// One record of a batch reply; none when the id has over 255 bytes or the file
// 16,777,216 bytes or more (a wrong length field would shift every later record).
std::optional<QByteArray> thumbnailBatchRecord(const QString &id, const QByteArray &jpeg);

// Fills the router's "/image", "/download", "thumbnails_batch" and "/thumbnail" slots.
void installMediaRoutes(ApiRouter &router, PhoneHost &host, PhonePart &part, std::shared_ptr<MediaRouteSeams> seams);

} // namespace corvanta
