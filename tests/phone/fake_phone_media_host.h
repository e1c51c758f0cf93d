/*
 * Gives tests a host whose answers come from public fields: the test sets them before or between
 * requests and reads back which previews were asked for. Its coroutines wait on nothing before
 * they return.
 */
#pragma once

#include <QDir>

#include <functional>

#include "core/path_service.h"
#include "phone/phone_media_host.h"

namespace corvanta::testing {

// The thumbnail cache under a folder of the test, makers answering what the test
// sets, copy paths resolved against the test's volume roots.
class FakePhoneMediaHost final : public PhoneMediaHost {
public:
    QString cacheFolder;
    std::optional<QString> ffmpeg;
    std::function<std::optional<QByteArray>(const QString &path)> preview;
    QStringList previewed;
    bool batchActive = false;
    // Not owned, so the map must outlive its use here. While null, copy paths are resolved against
    // an empty map.
    const VolumeRootMap *roots = nullptr;

    QCoro::Task<QString> thumbnailPathFor(QString fingerprint) override
    {
        // A fingerprint shorter than two characters cannot give a folder prefix and goes under xx;
        // the fingerprint abcd gives ab/abcd.jpg.
        const QString folder
            = cacheFolder + QLatin1Char('/') + (fingerprint.size() < 2 ? QStringLiteral("xx") : fingerprint.left(2));
        QDir().mkpath(folder);
        co_return folder + QLatin1Char('/') + fingerprint + QStringLiteral(".jpg");
    }
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int) override
    {
        previewed << path;
        // With no maker set the answer is no picture, but the path has still been noted in
        // previewed.
        std::optional<QByteArray> bytes = preview ? preview(path) : std::nullopt;
        co_return bytes;
    }
    QCoro::Task<std::optional<QString>> findFfmpeg() override
    {
        std::optional<QString> found = ffmpeg;
        co_return found;
    }
    bool thumbnailBatchActive() const override { return batchActive; }
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const override
    {
        if (path.isEmpty())
            return {};
        return absoluteCopyPath(path, scanFrom, rootPath, volumeId, roots ? *roots : VolumeRootMap());
    }
};

} // namespace corvanta::testing
