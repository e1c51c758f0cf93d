#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The local date-time of six numbers, out-of-range values rolling over as calendar
// arithmetic does (month 13 is January of the next year, second 60 the next minute).
std::optional<QDateTime> rolledLocalDateTime(int year, int month, int day, int hour, int minute, int second);

// The validity rule of dates found in names of phone files: year 2000 to now's year
// + 1, month 1-12, day 1-31, and not later than now. Hour, minute and second roll over.
std::optional<QDateTime> validNameDate(
    int year, int month, int day, int hour, int minute, int second, const QDateTime &now);

// The strict reader of dates in names of phone files (three patterns, first valid wins).
std::optional<QDateTime> dateFromFileName(const QString &fileName, const QDateTime &now);

// The scan's reader: local midnight of the first yyyy[-_]mm[-_]dd in the name, as
// epoch ms, or none. `now` gives the current year.
std::optional<qint64> parseFileNameDate(const QString &fileName, const QDateTime &now);
std::optional<qint64> parseFileNameDate(const QString &fileName);

// An EXIF date-time text "YYYY:MM:DD HH:MM:SS". A zero year, month or day (the
// camera's "unknown") or an impossible date or time counts as absent.
std::optional<QDateTime> parseExifDateTime(const QString &text);

// The creation time of the first movie header in the first 64 KiB of an mp4, mov,
// m4v or 3gp file; none before 2000, later than now + 1 day, zero, or on any error.
std::optional<QDateTime> readVideoCreationDate(const QString &path, qint64 nowMs);
// The same over bytes already read (the first 64 KiB of the file).
std::optional<QDateTime> videoCreationDateFromHeader(const QByteArray &head, qint64 nowMs);
// Asynchronous form, read on a short-lived worker; "now" is the app clock's.
QCoro::Task<std::optional<QDateTime>> videoCreationDate(const QString &path);

} // namespace corvanta
