#pragma once

#include "dialogs/file_details_host.h"

namespace corvanta::testing {

// A details host that shows nothing and opens nothing. For tests that link the
// dialogs layer.
class QuietHost final : public FileDetailsHost {
public:
    void showNotice(const QString &, qint64) override { }
    QCoro::Task<> openWithSystem(QString) override { co_return; }
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString, int) override { co_return std::nullopt; }
};

} // namespace corvanta::testing
