#include "volumes/exif_location.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cmath>
#include <mutex>

#include <QtConcurrent/QtConcurrentRun>
#include <exiv2/exiv2.hpp>
#include <qcoro/qcorofuture.h>

#include "platform/clock.h"
#include "volumes/capture_dates.h"

namespace corvanta {
namespace {

constexpr qint64 kExifHeadBytes = 131072;
constexpr qint64 kDayMs = 86'400'000;

std::once_flag g_initialised;

std::optional<QString> textOf(const Exiv2::ExifData &exif, const char *key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end())
        return std::nullopt;
    return QString::fromStdString(found->toString());
}

std::optional<QDateTime> exifDate(const Exiv2::ExifData &exif)
{
    // A zero or impossible original date is the camera's "unknown": the next source counts.
    for (const char *key : {"Exif.Photo.DateTimeOriginal", "Exif.Image.DateTime"}) {
        if (const auto text = textOf(exif, key)) {
            if (auto when = parseExifDateTime(*text))
                return when;
        }
    }
    return std::nullopt;
}

std::optional<double> exifAngle(
    const Exiv2::ExifData &exif, const char *valueKey, const char *referenceKey, const char *negative, double limit)
{
    const auto found = exif.findKey(Exiv2::ExifKey(valueKey));
    if (found == exif.end() || found->count() != 3)
        return std::nullopt;
    double numerators[3];
    double denominators[3];
    const Exiv2::Value &value = found->value();
    if (value.typeId() == Exiv2::unsignedRational) {
        const auto &rationals = static_cast<const Exiv2::URationalValue &>(value).value_;
        for (int i = 0; i < 3; ++i) {
            numerators[i] = rationals.at(i).first;
            denominators[i] = rationals.at(i).second;
        }
    } else if (value.typeId() == Exiv2::signedRational) {
        const auto &rationals = static_cast<const Exiv2::RationalValue &>(value).value_;
        for (int i = 0; i < 3; ++i) {
            numerators[i] = rationals.at(i).first;
            denominators[i] = rationals.at(i).second;
        }
    } else {
        return std::nullopt;
    }
    const QString reference = textOf(exif, referenceKey).value_or(QString());
    return gpsAngle(numerators, denominators, reference, QString::fromLatin1(negative), limit);
}

ExifLocation exifLocationOf(Exiv2::Image::AutoPtr image)
{
    ExifLocation result;
    if (!image.get())
        return result;
    image->readMetadata();
    const Exiv2::ExifData &exif = image->exifData();
    if (exif.empty())
        return result;
    result.date = exifDate(exif);
    result.lat = exifAngle(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", "S", 90.0);
    result.lng = exifAngle(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", "W", 180.0);
    return result;
}

} // namespace

void initialiseMetadataReader()
{
    std::call_once(g_initialised, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    });
}

std::optional<double> gpsAngle(const double numerators[3], const double denominators[3], const QString &reference,
    const QString &negativeReference, double limit)
{
    double parts[3];
    for (int i = 0; i < 3; ++i) {
        if (denominators[i] == 0)
            return std::nullopt;
        parts[i] = numerators[i] / denominators[i];
    }
    double angle = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    if (!std::isfinite(angle) || std::fabs(angle) > limit)
        return std::nullopt;
    if (reference == negativeReference)
        angle = -angle;
    return angle;
}

ExifLocation exifLocationFromBytes(const QByteArray &head)
{
    // Normally done on the main thread already; call_once keeps a late first caller safe.
    initialiseMetadataReader();
    if (head.isEmpty())
        return {};
    try {
        return exifLocationOf(
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(head.constData()), long(head.size())));
    } catch (...) {
        // A damaged or truncated header: the reader knows nothing.
        return {};
    }
}

ExifLocation readExifLocationSync(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = file.read(std::min<qint64>(file.size(), kExifHeadBytes));
    file.close();
    // HEIC and its kin keep their EXIF as an item that may lie anywhere in the file and
    // cannot be parsed from a cut-off head; the library then seeks to the boxes it needs
    // and reads only those, never the picture data.
    if (head.size() >= 12 && head.mid(4, 4) == "ftyp") {
        initialiseMetadataReader();
        try {
            return exifLocationOf(Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString()));
        } catch (...) {
            return {};
        }
    }
    return exifLocationFromBytes(head);
}

QCoro::Task<ExifLocation> readExifLocation(const QString &path)
{
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        initialiseMetadataReader();
    QFuture<ExifLocation> future = QtConcurrent::run(readExifLocationSync, path);
    co_return co_await future;
}

void applyScanPosition(const ExifLocation &exif, CaptureInfo &info)
{
    if (exif.lat && exif.lng && *exif.lat == 0.0 && *exif.lng == 0.0)
        return;
    info.lat = exif.lat;
    info.lng = exif.lng;
}

QCoro::Task<CaptureInfo> scanCaptureInfo(const QString &path, const QString &kind, qint64 modifiedMs)
{
    const QString file = path;
    CaptureInfo info;
    std::optional<qint64> when;
    const bool photo = kind == QLatin1String("photo");
    const bool video = kind == QLatin1String("video");
    if (photo || video) {
        const ExifLocation exif = co_await readExifLocation(file);
        if (exif.date)
            when = exif.date->toMSecsSinceEpoch();
        applyScanPosition(exif, info);
    }
    if (!when && video) {
        if (const auto created = co_await videoCreationDate(file))
            when = created->toMSecsSinceEpoch();
    }
    const QString name = QFileInfo(file).fileName();
    if (!when)
        when = parseFileNameDate(name);
    if (!when)
        when = modifiedMs;
    if (*when > clock().epochMs() + kDayMs)
        when = QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    info.createdAtMs = *when;
    co_return info;
}

} // namespace corvanta
