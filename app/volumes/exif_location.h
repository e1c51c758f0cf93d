#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// What a file's EXIF data says of its capture; each field may be absent.
struct ExifLocation {
    std::optional<QDateTime> date;
    std::optional<double> lat;
    std::optional<double> lng;

    bool isEmpty() const { return !date && !lat && !lng; }
};

// Prepares the metadata library; must run once on the main thread before any worker
// reads (the XMP parser's set-up is not thread-safe). Later calls do nothing.
void initialiseMetadataReader();

// EXIF over the first bytes of a file (at most 128 KiB are read from disk).
ExifLocation exifLocationFromBytes(const QByteArray &head);
ExifLocation readExifLocationSync(const QString &path);
// Read on a short-lived worker; sets up the library first when called on the main thread.
QCoro::Task<ExifLocation> readExifLocation(const QString &path);

// One GPS angle from its three rationals (degrees, minutes, seconds) and reference.
// None for a zero denominator, a non-finite value or an angle beyond the limit
// (90 for latitude, 180 for longitude).
std::optional<double> gpsAngle(const double numerators[3], const double denominators[3], const QString &reference,
    const QString &negativeReference, double limit);

// Capture time (epoch ms) and position of a scanned file, from EXIF, the movie header,
// the name and the modification time in that order.
struct CaptureInfo {
    qint64 createdAtMs = 0;
    std::optional<double> lat;
    std::optional<double> lng;
};
QCoro::Task<CaptureInfo> scanCaptureInfo(const QString &path, const QString &kind, qint64 modifiedMs);
// The position rule alone: both coordinates exactly 0 means none.
void applyScanPosition(const ExifLocation &exif, CaptureInfo &info);

} // namespace corvanta
