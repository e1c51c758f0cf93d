/*
 * Reads capture date and position from raw EXIF fields and settles a capture time for each scanned
 * file. Files on disk are parsed by the metadata workers and bytes in memory by this process; both
 * results pass through exifLocationFromFields. scanCaptureInfo then falls back from EXIF to the
 * movie header, the file name and the modification time.
 */
#include "volumes/exif_location.h"

#include <QFileInfo>

#include <cmath>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "platform/clock.h"
#include "volumes/capture_dates.h"
#include "volumes/metadata_workers.h"

namespace corvanta {
namespace {

constexpr qint64 kDayMs = 86'400'000;

std::optional<double> angleOf(const std::optional<exif::Angle> &angle, const char *negative, double limit)
{
    if (!angle)
        return std::nullopt;
    return gpsAngle(angle->numerators, angle->denominators, QString::fromStdString(angle->reference),
        QString::fromLatin1(negative), limit);
}

} // namespace

void initialiseMetadataReader()
{
    exif::setUpLibrary();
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
    // 45/1, 30/1 and 3600/100 give 45 + 0.5 + 0.01 = 45.51, and with reference "S" -45.51. The
    // limit is tested on the absolute value, before the sign is set.
    double angle = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    if (!std::isfinite(angle) || std::fabs(angle) > limit)
        return std::nullopt;
    if (reference == negativeReference)
        angle = -angle;
    return angle;
}

ExifLocation exifLocationFromFields(const exif::Fields &fields)
{
    ExifLocation result;
    if (!fields.any)
        return result;
    // A zero or impossible original date is the camera's "unknown": the next source counts.
    for (const auto *text : {&fields.dateTimeOriginal, &fields.dateTime}) {
        if (!*text)
            continue;
        if (auto when = parseExifDateTime(QString::fromStdString(**text))) {
            result.date = when;
            break;
        }
    }
    result.lat = angleOf(fields.latitude, "S", 90.0);
    result.lng = angleOf(fields.longitude, "W", 180.0);
    return result;
}

ExifLocation exifLocationFromBytes(const QByteArray &head)
{
    if (head.isEmpty())
        return {};
    return exifLocationFromFields(
        exif::fieldsFromBytes(reinterpret_cast<const unsigned char *>(head.constData()), std::size_t(head.size())));
}

ExifRead readExifForScan(const QString &path, const std::atomic_bool *stop)
{
    const MetadataAnswer answer = MetadataWorkers::shared().read(path, stop);
    ExifRead read;
    read.status = answer.status;
    read.error = answer.error;
    // Without a finished read the location stays empty, and only the status tells this from a file
    // with no EXIF.
    if (answer.status == MetadataReadStatus::Read)
        read.location = exifLocationFromFields(answer.fields);
    return read;
}

ExifLocation readExifLocationSync(const QString &path)
{
    return readExifForScan(path, nullptr).location;
}

QCoro::Task<ExifLocation> readExifLocation(const QString &path)
{
    // run copies the path into its task, so the thread does not depend on the caller's string.
    QFuture<ExifLocation> future = QtConcurrent::run(readExifLocationSync, path);
    co_return co_await future;
}

void applyScanPosition(const ExifLocation &exif, CaptureInfo &info)
{
    // Only the pair counts as unset: latitude 0 with longitude 9.5 is a real place and is kept.
    if (exif.lat && exif.lng && *exif.lat == 0.0 && *exif.lng == 0.0)
        return;
    info.lat = exif.lat;
    info.lng = exif.lng;
}

QCoro::Task<CaptureInfo> scanCaptureInfo(const QString &path, const QString &kind, qint64 modifiedMs)
{
    // path and kind are references that may be gone once this coroutine suspends: the path is
    // copied and the kind reduced to two flags before the first co_await.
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
    // A date over a day ahead of the clock becomes local midnight of 1 January 2000, whatever its
    // source; one a few hours ahead is kept.
    if (*when > clock().epochMs() + kDayMs)
        when = QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    info.createdAtMs = *when;
    co_return info;
}

} // namespace corvanta
