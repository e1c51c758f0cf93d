#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <optional>

#include <qcoro/qcorotask.h>

#include "volumes/exif_fields.h"
#include "volumes/metadata_workers.h"

namespace corvanta {

// What a file's EXIF data says of its capture; each field may be absent.
struct ExifLocation {
    std::optional<QDateTime> date;
    std::optional<double> lat;
    std::optional<double> lng;

    bool isEmpty() const { return !date && !lat && !lng; }
};

// Prepares the metadata library of this process (for exifLocationFromBytes); must run
// once on the main thread before any thread parses (the XMP parser's set-up is not
// thread-safe). Later calls do nothing.
void initialiseMetadataReader();

// The catalogue's reading of the raw fields.
ExifLocation exifLocationFromFields(const exif::Fields &fields);
// EXIF over bytes already in memory, parsed in this process; video containers are
// never parsed. Files on disk go through the metadata workers instead.
ExifLocation exifLocationFromBytes(const QByteArray &head);

// A file's EXIF read by a metadata worker, with how the read went: a file that takes
// longer than the workers' limit, or whose worker crashes, has no answer and says so.
struct ExifRead {
    MetadataReadStatus status = MetadataReadStatus::WorkerFailed;
    ExifLocation location;
    QString error;

    // The read was given up on (the file, not the stop, is to blame).
    bool givenUp() const
    {
        return status == MetadataReadStatus::TimedOut || status == MetadataReadStatus::WorkerFailed;
    }
};
// Blocks the calling thread at most the workers' limit, and gives up at once when
// `stop` is set.
ExifRead readExifForScan(const QString &path, const std::atomic_bool *stop = nullptr);
ExifLocation readExifLocationSync(const QString &path);
// Read on a short-lived worker thread.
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
