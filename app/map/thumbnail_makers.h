#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/thumbnailer_pool.h"

namespace corvanta {

// The makers: a file's thumbnail through the thumbnailer (photo step, then the
// document step) or, for a video, a frame from ffmpeg. No state but the counter
// of temporary names.
class ThumbnailMakers final {
    Q_DISABLE_COPY_MOVE(ThumbnailMakers)
public:
    using FfmpegFinder = std::function<QCoro::Task<std::optional<QString>>()>;

    ThumbnailMakers(ThumbnailerPool &pool, FfmpegFinder findFfmpeg);

    // True when a whole JPEG now stands at the destination; never throws.
    QCoro::Task<bool> makeShellThumbnail(
        QString source, QString destination, int size, ThumbnailerLane lane = ThumbnailerLane::Other);
    // The photo step alone, into the destination; errors of the run reach the caller.
    QCoro::Task<bool> convertWithSips(
        QString source, QString destination, int size, ThumbnailerLane lane = ThumbnailerLane::Other);
    // A file's JPEG bytes through a private temporary file, the cache untouched.
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int size);
    // Exit code of a command-line tool, -1 at the time limit.
    QCoro::Task<int> runTool(QString program, QStringList arguments);

    void setToolLimitMs(qint64 ms) { m_toolLimitMs = ms; }

private:
    QCoro::Task<std::optional<QByteArray>> makeBytes(QString source, int size, ThumbnailerLane lane);
    QCoro::Task<std::optional<QByteArray>> photoStep(QString source, int size, ThumbnailerLane lane);
    QCoro::Task<std::optional<QByteArray>> quickLookStep(QString source, int size, ThumbnailerLane lane);

    ThumbnailerPool &m_pool;
    FfmpegFinder m_findFfmpeg;
    qint64 m_toolLimitMs = 30'000;
    quint64 m_tempCounter = 0;
};

// The 18 extensions the photo step is tried on first.
bool isPhotoStepExtension(const QString &extension);

} // namespace corvanta
