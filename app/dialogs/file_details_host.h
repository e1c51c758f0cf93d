#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// What the file details panel needs of the program around it; the shell implements it.
class FileDetailsHost {
public:
    virtual ~FileDetailsHost() = default;
    // A short notice over the window.
    virtual void showNotice(const QString &text, qint64 durationMs) = 0;
    // Hands the file to the desktop's opener.
    virtual QCoro::Task<> openWithSystem(QString path) = 0;
    // JPEG bytes of any file at the given size, the thumbnail cache untouched.
    virtual QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int size) = 0;
};

} // namespace corvanta
