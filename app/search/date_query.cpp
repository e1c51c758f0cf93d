/*
 * Turns search text into a half-open range of epoch milliseconds. The trimmed text is tried as two
 * years, one year, then a day; the first pattern to match decides, even if its values are then
 * refused. Matches become a first date and the date after the last, which rangeOf turns into local
 * times.
 */
#include "search/date_query.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

namespace corvanta {
namespace {

std::optional<DateRange> rangeOf(const QDate &first, const QDate &afterLast)
{
    if (!first.isValid() || !afterLast.isValid())
        return std::nullopt;
    // Where a clock change skips midnight, startOfDay gives the day's first existing moment.
    const QDateTime start = first.startOfDay();
    const QDateTime end = afterLast.startOfDay();
    if (!start.isValid() || !end.isValid())
        return std::nullopt;
    return DateRange{start.toMSecsSinceEpoch(), end.toMSecsSinceEpoch()};
}

} // namespace

std::optional<DateRange> parseDateQuery(const QString &text)
{
    static const QRegularExpression yearRangePattern(QStringLiteral("^(\\d{4})-(\\d{4})$"));
    static const QRegularExpression yearPattern(QStringLiteral("^\\d{4}$"));
    static const QRegularExpression dayDatePattern(QStringLiteral("^(\\d{1,2})[/\\-.](\\d{1,2})[/\\-.](\\d{4})$"));

    const QString t = text.trimmed();
    if (const auto m = yearRangePattern.match(t); m.hasMatch()) {
        const int a = m.captured(1).toInt();
        const int b = m.captured(2).toInt();
        // Either order works: 2021-2019 runs from 1 January 2019 up to 1 January 2022.
        return rangeOf(QDate(std::min(a, b), 1, 1), QDate(std::max(a, b) + 1, 1, 1));
    }
    if (yearPattern.match(t).hasMatch()) {
        const int y = t.toInt();
        if (y < 1900 || y > 2100)
            return std::nullopt;
        return rangeOf(QDate(y, 1, 1), QDate(y + 1, 1, 1));
    }
    if (const auto m = dayDatePattern.match(t); m.hasMatch()) {
        int day = m.captured(1).toInt();
        int month = m.captured(2).toInt();
        const int year = m.captured(3).toInt();
        // Day comes first unless that cannot be: 03/04/2020 is 3 April, but 03/25/2020 is swapped
        // to 25 March.
        if (month > 12 && day <= 12)
            std::swap(day, month);
        if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1900 || year > 2100)
            return std::nullopt;
        const QDate date(year, month, day);
        // Refuses days the month lacks, such as 31/04/2020.
        if (!date.isValid() || date.month() != month || date.day() != day)
            return std::nullopt;
        return rangeOf(date, date.addDays(1));
    }
    return std::nullopt;
}

} // namespace corvanta
