#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// What the phone's media routes need of the thumbnail cache and the copy paths, which
// live in layers above the phone link; the shell implements it.
class PhoneMediaHost {
public:
    virtual ~PhoneMediaHost() = default;

    // The cache file of a fingerprint, its sub-folder made sure of. Throws for an id
    // that would leave the cache.
    virtual QCoro::Task<QString> thumbnailPathFor(QString fingerprint) = 0;
    // A file's JPEG thumbnail at the edge size, the cache untouched; none when the
    // makers give nothing.
    virtual QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int size) = 0;
    // The ffmpeg tool's location, or none.
    virtual QCoro::Task<std::optional<QString>> findFfmpeg() = 0;
    // The batch phase of the thumbnail pre-generation runs.
    virtual bool thumbnailBatchActive() const = 0;
    // The absolute path of a stored copy with the volume roots known now.
    virtual QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const = 0;
};

} // namespace corvanta
