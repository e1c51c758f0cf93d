/*
 * Checks formatBytes row by row against a table of byte counts and expected texts.
 */
#include <gtest/gtest.h>

#include "shell/format_bytes.h"

using namespace corvanta;

// Decimal units with their thresholds and rounding.
TEST(FormatBytes, Table)
{
    // The unit is chosen before rounding: 999'999 is still below 1'000'000, so it reads 1000 KB,
    // not 1 MB.
    const struct {
        qint64 bytes;
        const char *text;
    } rows[] = {
        {0, "0 KB"},          {-5, "0 KB"},          {1, "0 KB"},           {499, "0 KB"},
        {500, "1 KB"},        {999'999, "1000 KB"},  {1'000'000, "1 MB"},   {999'999'999, "1000 MB"},
        {1'000'000'000, "1.0 GB"}, {1'550'000'000, "1.6 GB"}, {1'000'000'000'000, "1.0 TB"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(formatBytes(row.bytes), QLatin1String(row.text)) << row.bytes;
}
