#pragma once

#include <QString>
#include <QtGlobal>

namespace corvanta {

// The longest texts the catalogue keeps, in UTF-8 bytes: longer ones are refused where
// they enter (with a log line); a file name on a disk is far shorter, and one of
// hundreds of megabytes only ever came from a crafted catalogue or message.
inline constexpr qint64 kMaxNameBytes = 4 * 1024;
inline constexpr qint64 kMaxTagBytes = 1024;
inline constexpr qint64 kMaxDescriptionBytes = 64 * 1024;

inline bool withinBytes(const QString &text, qint64 maxBytes)
{
    // Three bytes at most per UTF-16 unit: short texts need no encoding to tell.
    return text.size() * 3 <= maxBytes || text.toUtf8().size() <= maxBytes;
}

} // namespace corvanta
