/*
 * Finds capture times in file names, EXIF text and movie header bytes. The name readers match a
 * pattern, check ranges and let rolledLocalDateTime build the local time; the strict one goes
 * through validNameDate, which also refuses the future. The video reader filters by extension,
 * reads the start of the file and searches those bytes for a header. Unusable input gives an empty
 * optional, and the current time is a parameter except in the two wrappers that ask the app clock.
 */
#include "volumes/capture_dates.h"

#include <QFile>
#include <QRegularExpression>

#include <limits>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "platform/clock.h"

namespace corvanta {
namespace {

constexpr qint64 kDayMs = 86'400'000;
constexpr quint64 kMacEpochOffsetSeconds = 2'082'844'800; // 1904-01-01 to 1970-01-01
constexpr qint64 kVideoHeadBytes = 65536;

// Built-in division rounds toward zero, which would leave negative remainders. Here -1 by 86400
// gives -1, so the remainder is 86399 and stays a valid second of the day.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

const QRegularExpression &scanNamePattern()
{
    // Both separators are optional, so 20230415, 2023-04-15 and 2023_0415 match alike; digits just
    // before or after the date do not prevent a match.
    static const QRegularExpression pattern(QStringLiteral("(\\d{4})[_\\-]?(\\d{2})[_\\-]?(\\d{2})"));
    return pattern;
}

const QRegularExpression &phoneNamePattern(int which)
{
    // The order is the order of preference in dateFromFileName, and `which` must be 0 to 2. In the
    // first and last pattern the leading group stops eight digits from being taken out of the tail
    // of a longer number.
    static const QRegularExpression patterns[3] = {
        QRegularExpression(QStringLiteral("(?:^|[^0-9])(\\d{8})[_\\-](\\d{6})")),
        QRegularExpression(QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})[_\\-T ](\\d{2})-(\\d{2})-(\\d{2})")),
        QRegularExpression(QStringLiteral("(?:^|[^0-9])(\\d{8})-WA\\d+")),
    };
    return patterns[which];
}

int digitsAt(const QString &text, qsizetype from, qsizetype count)
{
    return text.mid(from, count).toInt();
}

// The caller must make sure that `width` bytes exist from `at` on. The quint8 cast keeps bytes of
// 0x80 and above from being sign-extended into the value.
quint64 bigEndian(const QByteArray &bytes, qsizetype at, int width)
{
    quint64 value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

} // namespace

std::optional<QDateTime> rolledLocalDateTime(int year, int month, int day, int hour, int minute, int second)
{
    // Months and days are added to a valid anchor so that zero and overflowing values
    // roll over instead of being rejected.
    const qint64 monthIndex = qint64(year) * 12 + (month - 1);
    // Month 13 of 2023 has index 24288, which gives 2024 and month 1; month 0 has index 24275,
    // which floors to 2022 and leaves month 12.
    const int anchorYear = int(floorDiv(monthIndex, 12));
    const int anchorMonth = int(monthIndex - qint64(anchorYear) * 12) + 1;
    if (anchorYear == 0)
        return std::nullopt; // no year 0 in the calendar Qt counts in
    const QDate first(anchorYear, anchorMonth, 1);
    if (!first.isValid())
        return std::nullopt;
    const qint64 seconds = qint64(hour) * 3600 + qint64(minute) * 60 + second;
    // Hour 24 makes 86400 seconds: one extra day and 00:00. Day 0 steps back to the last day of
    // the month before.
    const qint64 extraDays = floorDiv(seconds, 86400);
    const qint64 secondOfDay = seconds - extraDays * 86400;
    const QDate date = first.addDays(qint64(day) - 1 + extraDays);
    if (!date.isValid())
        return std::nullopt;
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(secondOfDay * 1000)), Qt::LocalTime);
}

std::optional<QDateTime> validNameDate(
    int year, int month, int day, int hour, int minute, int second, const QDateTime &now)
{
    if (year < 2000 || year > now.date().year() + 1 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    // Day 31 passes the range test in every month, so April 31 arrives here and becomes May 1.
    const auto when = rolledLocalDateTime(year, month, day, hour, minute, second);
    if (!when || when->toMSecsSinceEpoch() > now.toMSecsSinceEpoch())
        return std::nullopt;
    return when;
}

std::optional<QDateTime> dateFromFileName(const QString &fileName, const QDateTime &now)
{
    // A match whose numbers fail validNameDate does not end the search: the next pattern gets its
    // turn. Within a pattern only the first match in the name is tried.
    if (const auto m = phoneNamePattern(0).match(fileName); m.hasMatch()) {
        const QString d = m.captured(1);
        const QString t = m.captured(2);
        if (auto when = validNameDate(digitsAt(d, 0, 4), digitsAt(d, 4, 2), digitsAt(d, 6, 2), digitsAt(t, 0, 2),
                digitsAt(t, 2, 2), digitsAt(t, 4, 2), now))
            return when;
    }
    if (const auto m = phoneNamePattern(1).match(fileName); m.hasMatch()) {
        if (auto when = validNameDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), now))
            return when;
    }
    if (const auto m = phoneNamePattern(2).match(fileName); m.hasMatch()) {
        const QString d = m.captured(1);
        // The name holds no time, so noon is used, and the comparison with `now` is made against
        // that noon.
        if (auto when = validNameDate(digitsAt(d, 0, 4), digitsAt(d, 4, 2), digitsAt(d, 6, 2), 12, 0, 0, now))
            return when;
    }
    return std::nullopt;
}

std::optional<qint64> parseFileNameDate(const QString &fileName, const QDateTime &now)
{
    const auto m = scanNamePattern().match(fileName);
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    // Unlike validNameDate, this has no test against the present moment: a date up to the end of
    // next year is accepted.
    if (year < 2000 || year > now.date().year() + 1 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    const auto midnight = rolledLocalDateTime(year, month, day, 0, 0, 0);
    if (!midnight)
        return std::nullopt;
    return midnight->toMSecsSinceEpoch();
}

std::optional<qint64> parseFileNameDate(const QString &fileName)
{
    return parseFileNameDate(fileName, clock().localNow());
}

std::optional<QDateTime> parseExifDateTime(const QString &text)
{
    // The split is exact: a doubled space or a trailing zone after another space makes three parts
    // and is refused. Fractional seconds fail later, in toInt.
    const QStringList halves = text.split(QLatin1Char(' '));
    if (halves.size() != 2)
        return std::nullopt;
    const QStringList date = halves[0].split(QLatin1Char(':'));
    const QStringList time = halves[1].split(QLatin1Char(':'));
    if (date.size() != 3 || time.size() != 3)
        return std::nullopt;
    int numbers[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        numbers[i] = (i < 3 ? date[i] : time[i - 3]).toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    const QDate day(numbers[0], numbers[1], numbers[2]);
    const QTime clockTime(numbers[3], numbers[4], numbers[5]);
    // QDate accepts negative years, hence the separate test. Nothing rolls over here: February 30
    // is refused.
    if (numbers[0] <= 0 || !day.isValid() || !clockTime.isValid())
        return std::nullopt;
    return QDateTime(day, clockTime, Qt::LocalTime);
}

std::optional<QDateTime> videoCreationDateFromHeader(const QByteArray &head, qint64 nowMs)
{
    const qsizetype length = head.size();
    // The bound leaves at least 25 bytes from j on, enough for the furthest read, at j + 15. The
    // length is signed, so a short buffer gives a negative bound and skips the loop.
    for (qsizetype j = 0; j < length - 24; ++j) {
        if (head.at(j) != 'm' || head.at(j + 1) != 'v' || head.at(j + 2) != 'h' || head.at(j + 3) != 'd')
            continue;
        // The version byte follows the tag, then three flag bytes, so the creation time starts at
        // j + 8, four bytes wide in version 0 and eight in version 1. Another version counts as a
        // chance match and the search goes on, whereas a zero or implausible time ends it.
        const quint8 version = quint8(head.at(j + 4));
        quint64 seconds = 0;
        if (version == 0)
            seconds = bigEndian(head, j + 8, 4);
        else if (version == 1)
            seconds = bigEndian(head, j + 8, 8);
        else
            continue;
        if (seconds == 0)
            return std::nullopt;
        // Far beyond any plausible time: refuse before the arithmetic overflows.
        constexpr quint64 limit = quint64(std::numeric_limits<qint64>::max() / 1000);
        if (seconds > limit)
            return std::nullopt;
        // For example, 3,660,681,600 seconds since 1904 less the offset is 1,577,836,800, the
        // start of 2020 in UTC.
        const qint64 epochMs = (qint64(seconds) - qint64(kMacEpochOffsetSeconds)) * 1000;
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(epochMs, Qt::LocalTime);
        if (!when.isValid() || when.date().year() < 2000 || epochMs > nowMs + kDayMs)
            return std::nullopt;
        return when;
    }
    return std::nullopt;
}

std::optional<QDateTime> readVideoCreationDate(const QString &path, qint64 nowMs)
{
    // The folder part is cut off first, so a dot in a folder name is not mistaken for the start of
    // an extension.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(cut + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return std::nullopt;
    const QString ext = name.mid(dot + 1).toLower();
    if (ext != QLatin1String("mp4") && ext != QLatin1String("mov") && ext != QLatin1String("m4v")
        && ext != QLatin1String("3gp"))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A short file or a failed read just yields fewer bytes, in which no header is found.
    const QByteArray head = file.read(kVideoHeadBytes);
    return videoCreationDateFromHeader(head, nowMs);
}

QCoro::Task<std::optional<QDateTime>> videoCreationDate(const QString &path)
{
    const qint64 nowMs = clock().epochMs();
    // QtConcurrent copies its arguments, so the worker has its own path and does not depend on the
    // caller's reference.
    QFuture<std::optional<QDateTime>> future = QtConcurrent::run(readVideoCreationDate, path, nowMs);
    co_return co_await future;
}

} // namespace corvanta
