/*
 * Measures images through QImageReader, from a path or from bytes in memory, and judges a JPEG by
 * its end markers alone, without decoding it.
 */
#include "map/thumb_fixture.h"

#include <QBuffer>
#include <QImageReader>

namespace corvanta::testing {

QSize imageSize(const QString &path)
{
    QImageReader reader(path);
    return reader.size().isValid() ? reader.size() : QSize(0, 0);
}

QSize imageSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.size().isValid() ? reader.size() : QSize(0, 0);
}

bool isWholeJpeg(const QByteArray &bytes)
{
    // The two markers alone take four bytes, so something must lie between them.
    return bytes.size() > 4 && bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9");
}

} // namespace corvanta::testing
