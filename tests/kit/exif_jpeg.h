#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <utility>
#include <vector>

#include <exiv2/exiv2.hpp>

namespace corvanta::testing {

// A small grey JPEG with the given EXIF entries (key, value text), written by the
// metadata library itself. For tests that link the volumes layer (it brings Exiv2).
inline QByteArray jpegWithExif(const std::vector<std::pair<const char *, const char *>> &entries)
{
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    QByteArray plain;
    QBuffer buffer(&plain);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG");
    auto image
        = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(plain.constData()), long(plain.size()));
    Exiv2::ExifData exif;
    for (const auto &[key, value] : entries)
        exif[key] = value;
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo &io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf data = io.read(long(io.size()));
    return QByteArray(reinterpret_cast<const char *>(data.pData_), int(data.size_));
}

} // namespace corvanta::testing
