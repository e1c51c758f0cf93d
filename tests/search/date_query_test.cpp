/*
 * Checks how parseDateQuery turns typed text into a start and an end in milliseconds, or into
 * nothing when the text is no date. One test compares a table of texts with bounds that localMs
 * builds from local midnights; the other measures the two days on which the clocks change. The
 * suite first fixes the process time zone, since the hour counts hold for that zone.
 */
#include <QDateTime>

#include <ctime>

#include <gtest/gtest.h>

#include "search/date_query.h"

using namespace corvanta;

namespace {

qint64 localMs(int y, int m, int d)
{
    return QDate(y, m, d).startOfDay().toMSecsSinceEpoch();
}

class DateQueryTest : public ::testing::Test {
protected:
    // Runs once before the first test, and localMs is called inside the tests, so both sides use
    // this zone.
    static void SetUpTestSuite()
    {
        qputenv("TZ", "Europe/Rome");
        // The C library may have cached a zone already; tzset makes it read TZ again.
        tzset();
    }
};

} // namespace

// Years, ranges of years and days, in local time; days end at the next local midnight.
TEST_F(DateQueryTest, ParsesYearsRangesAndDays)
{
    // Where both orders are possible the day comes first: "5.6.2020" is 5 June. "05/13/2020" is
    // swapped because 13 can't be a month.
    const struct {
        const char *name;
        const char *text;
        std::optional<DateRange> expected;
    } rows[] = {
        {"a year", "2019", DateRange{localMs(2019, 1, 1), localMs(2020, 1, 1)}},
        {"a year with blanks", " 2019 ", DateRange{localMs(2019, 1, 1), localMs(2020, 1, 1)}},
        {"1899 is no date", "1899", std::nullopt},
        {"2101 is no date", "2101", std::nullopt},
        {"a range in either order", "2021-2019", DateRange{localMs(2019, 1, 1), localMs(2022, 1, 1)}},
        {"a range has no year bounds", "1800-1801", DateRange{localMs(1800, 1, 1), localMs(1802, 1, 1)}},
        {"day/month/year", "13/05/2020", DateRange{localMs(2020, 5, 13), localMs(2020, 5, 14)}},
        {"month/day/year swapped", "05/13/2020", DateRange{localMs(2020, 5, 13), localMs(2020, 5, 14)}},
        {"dots, one digit", "5.6.2020", DateRange{localMs(2020, 6, 5), localMs(2020, 6, 6)}},
        {"dashes", "5-6-2020", DateRange{localMs(2020, 6, 5), localMs(2020, 6, 6)}},
        {"April has 30 days", "31/04/2020", std::nullopt},
        {"no 31 February", "31/02/2021", std::nullopt},
        {"month 13 with a day above 12", "13/13/2020", std::nullopt},
        {"year out of bounds", "01/01/1899", std::nullopt},
        {"mixed separators", "1/2.2020", DateRange{localMs(2020, 2, 1), localMs(2020, 2, 2)}},
        {"words", "roma 2019", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseDateQuery(QString::fromUtf8(row.text)), row.expected);
    }
}

// The spring-forward day lasts 23 hours and the fall-back day 25.
TEST_F(DateQueryTest, DaysFollowDaylightSavingChanges)
{
    const auto spring = parseDateQuery(QStringLiteral("29/03/2020"));
    ASSERT_TRUE(spring);
    // From midnight at UTC+1 to midnight at UTC+2, so an hour is missing.
    EXPECT_EQ(spring->end - spring->start, 23 * 3'600'000);
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(spring->end).toString(Qt::ISODate), QStringLiteral("2020-03-30T00:00:00"));
    const auto autumn = parseDateQuery(QStringLiteral("25/10/2020"));
    ASSERT_TRUE(autumn);
    EXPECT_EQ(autumn->end - autumn->start, 25 * 3'600'000);
    // The year starts at local midnight, one hour before UTC's.
    const auto year = parseDateQuery(QStringLiteral("2019"));
    ASSERT_TRUE(year);
    EXPECT_EQ(year->start, QDateTime(QDate(2019, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() - 3'600'000);
}
