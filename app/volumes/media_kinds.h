#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvanta {

// Media type codes of files.media_type.
enum class MediaType : int {
    Photo = 0,
    Video = 1,
    Audio = 2,
    Document = 3,
    Other = 4
};

// Each takes an extension without its dot, in any case.
bool isImageFile(const QString &extension);
bool isVideoFile(const QString &extension);
bool isAudioFile(const QString &extension);
bool isPdfFile(const QString &extension);
bool isMediaFile(const QString &extension);

// "photo", "video", "audio", "document" or "other".
QString mediaKindOf(const QString &extension);

// The code stored for a kind name: photo/image 0, video 1, audio 2, document/pdf 3,
// anything else (none included) 4.
int mediaTypeCode(const std::optional<QString> &kindName);

// The extensions of photo, video, audio and document, each list in its defined order.
const QStringList &mediaExtensionsInOrder();

// The text after the last "." of the whole path, lower-cased; empty without a ".".
QString extensionOfPath(const QString &path);

} // namespace corvanta
