#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// A half-open range of capture times, epoch ms of local date-times; `end` excluded.
struct DateRange {
    qint64 start = 0;
    qint64 end = 0;
    friend bool operator==(const DateRange &, const DateRange &) = default;
};

// A year, a range of years or a day typed into the search field; none for anything
// else. Days end at the next local midnight, so 23- and 25-hour days are whole.
std::optional<DateRange> parseDateQuery(const QString &text);

} // namespace corvanta
