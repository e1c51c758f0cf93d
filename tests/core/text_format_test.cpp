#include <QLocale>
#include <QString>

#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "core/ellipsize_middle.h"
#include "core/format_bytes.h"

namespace corvanta {
namespace {

struct BytesCase {
    qint64 bytes;
    const char *expected;
};

const BytesCase kBytesCases[] = {
    {0, "0 KB"},
    {-5, "0 KB"},
    {1, "0 KB"},
    {499, "0 KB"},
    {500, "1 KB"},
    {2'500, "3 KB"},
    {999'999, "1000 KB"},
    {1'000'000, "1 MB"},
    {1'500'000, "2 MB"},
    {999'999'999, "1000 MB"},
    {1'000'000'000, "1.0 GB"},
    {1'250'000'000, "1.3 GB"},
    {1'550'000'000, "1.6 GB"},
    // 1.15 and 2.05 are just below the half as doubles, so they round down.
    {1'150'000'000, "1.1 GB"},
    {2'050'000'000, "2.0 GB"},
    {1'000'000'000'000, "1.0 TB"},
    {1'250'000'000'000, "1.3 TB"},
    {123'456'789'012'345, "123.5 TB"},
};

void expectTable()
{
    for (const BytesCase &c : kBytesCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatBytes(c.bytes), QString::fromLatin1(c.expected));
    }
}

// Byte counts follow the decimal units with exact halves rounding up on the double's true value.
TEST(FormatBytes, FollowsTheTable)
{
    expectTable();
}

// A German locale (comma as decimal separator) changes nothing: the separator stays a point.
TEST(FormatBytes, GermanLocaleKeepsThePoint)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const std::string cPrevious = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // may be missing on the machine; Qt's default is set anyway
    expectTable();
    std::setlocale(LC_ALL, cPrevious.c_str());
    QLocale::setDefault(previous);
}

// The helper rounds exact halves away from zero and carries into the whole part.
TEST(FormatBytes, DecimalHelperCarries)
{
    EXPECT_EQ(formatDecimalHalfUp(9.95, 1), QStringLiteral("9.9")); // 9.95 is below the half as a double
    EXPECT_EQ(formatDecimalHalfUp(9.96, 1), QStringLiteral("10.0"));
    EXPECT_EQ(formatDecimalHalfUp(0.5, 0), QStringLiteral("1"));
    EXPECT_EQ(formatDecimalHalfUp(99.5, 0), QStringLiteral("100"));
    EXPECT_EQ(formatDecimalHalfUp(-2.5, 0), QStringLiteral("-3"));
}

// Texts of at most 70 UTF-16 units stay whole; longer ones keep the first 41, "…" and the last 28.
TEST(EllipsizeMiddle, CutsAbove70Units)
{
    QString seventy;
    for (int i = 0; i < 70; ++i)
        seventy += QChar(u'a' + i % 26);
    EXPECT_EQ(ellipsizeMiddle(seventy), seventy);
    EXPECT_EQ(ellipsizeMiddle(QString()), QString());

    const QString seventyOne = seventy + QLatin1Char('Z');
    const QString cut = ellipsizeMiddle(seventyOne);
    EXPECT_EQ(cut.size(), 70);
    EXPECT_EQ(cut, seventyOne.left(41) + QChar(0x2026) + seventyOne.right(28));

    // A character outside the BMP counts as two units and may be split at the cut.
    const QString astral = QString(35, QLatin1Char('x')) + QString::fromUtf8("😀") + QString(34, QLatin1Char('y'));
    ASSERT_EQ(astral.size(), 71);
    EXPECT_EQ(ellipsizeMiddle(astral).size(), 70);
}

} // namespace
} // namespace corvanta
