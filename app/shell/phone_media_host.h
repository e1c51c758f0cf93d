#pragma once

#include "phone/phone_media_host.h"

namespace corvanta {

class HomeController;

// The thumbnail cache and the copy paths of the map layer, as the phone's media
// routes see them.
class HomePhoneMediaHost final : public PhoneMediaHost {
public:
    explicit HomePhoneMediaHost(HomeController &home)
        : m_home(home)
    { }

    QCoro::Task<QString> thumbnailPathFor(QString fingerprint) override;
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int size) override;
    QCoro::Task<std::optional<QString>> findFfmpeg() override;
    bool thumbnailBatchActive() const override;
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const override;

private:
    HomeController &m_home;
    Q_DISABLE_COPY_MOVE(HomePhoneMediaHost)
};

} // namespace corvanta
