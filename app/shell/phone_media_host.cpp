/*
 * Forwards the phone's media requests to the controller's map layer, mostly to its thumbnails, and
 * keeps no result itself.
 */
#include "shell/phone_media_host.h"

#include "map/map_part.h"
#include "map/thumbnails.h"
#include "shell/home_controller.h"

namespace corvanta {

QCoro::Task<QString> HomePhoneMediaHost::thumbnailPathFor(QString fingerprint)
{
    // Hands back the inner task without awaiting it, so this function is no coroutine and adds no
    // frame; the by-value string is moved on.
    return m_home.map().thumbnails().thumbnailPathFor(std::move(fingerprint));
}

QCoro::Task<std::optional<QByteArray>> HomePhoneMediaHost::quickLookThumbnail(QString path, int size)
{
    return m_home.map().thumbnails().makers().quickLookThumbnail(std::move(path), size);
}

QCoro::Task<std::optional<QString>> HomePhoneMediaHost::findFfmpeg()
{
    return m_home.map().thumbnails().findFfmpeg();
}

bool HomePhoneMediaHost::thumbnailBatchActive() const
{
    return m_home.map().thumbnails().thumbnailBatchActive();
}

QString HomePhoneMediaHost::resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const
{
    return m_home.map().resolveCopyPath(path, scanFrom, rootPath, volumeId);
}

} // namespace corvanta
