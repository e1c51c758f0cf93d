/*
 * Checks the wording of a disk's row and its statistics as functions from values to strings,
 * without opening a window. The row tests fill a Volume or a VolumeStats by hand and compare the
 * line after each added value, so the order of the assignments is part of the test. Expected words
 * come from currentTexts(), which leaves the digits, separators and choice of parts fixed here.
 */
#include <QDateTime>

#include <gtest/gtest.h>

#include "dialogs/disk_details_text.h"
#include "texts/localization_scope.h"

using namespace corvanta;

// Strict bounds: a limit itself falls into the smaller unit; halves go up.
TEST(DiskDetailsText, FormatDiskSize)
{
    struct Row {
        const char *name;
        std::optional<qint64> bytes;
        const char *text;
    };
    // Rounding follows the choice of unit: 999 bytes are 0.999 KB and show as 1 KB, and 1.55 TB
    // becomes 1.6. Zero still gives a text, while a missing size gives an empty one.
    const Row rows[] = {
        {"a terabyte exactly", 1'000'000'000'000LL, "1000.0 GB"},
        {"above a terabyte", 1'550'000'000'000LL, "1.6 TB"},
        {"megabytes round half up", 2'500'000, "3 MB"},
        {"megabytes", 2'600'000, "3 MB"},
        {"a million exactly", 1'000'000, "1000 KB"},
        {"under a kilobyte", 999, "1 KB"},
        {"nothing", 0, "0 KB"},
        {"missing", std::nullopt, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatDiskSize(row.bytes), QString::fromUtf8(row.text));
    }
}

TEST(DiskDetailsText, DatesHaveNoLeadingZeros)
{
    const qint64 ms = QDateTime(QDate(2024, 3, 5), QTime(12, 0)).toMSecsSinceEpoch();
    EXPECT_EQ(diskDateText(ms), QStringLiteral("5/3/2024"));
    EXPECT_EQ(diskDateText(std::nullopt), currentTexts().neverText());
}

// The row's sizes need the total; free space adds the parentheses. The duplicates part
// shows a share only when the volume's tracked bytes are known.
TEST(DiskDetailsText, RowLines)
{
    const AppLocalizations &texts = currentTexts();
    Volume volume;
    volume.id = 7;
    volume.rootPath = QStringLiteral("/");
    volume.scanFrom = QStringLiteral("/Photos");
    volume.freeSize = 5'000'000;
    EXPECT_EQ(volumeFolderLine(volume), QStringLiteral("/Photos · ") + texts.neverSeenText());
    volume.totalSize = 2'000'000'000;
    volume.freeSize.reset();
    EXPECT_EQ(volumeFolderLine(volume), QStringLiteral("/Photos · 2.0 GB · ") + texts.neverSeenText());
    volume.freeSize = 500'000'000;
    // 2'000'000'000 - 500'000'000 leaves 1'500'000'000 used, hence 1.5 GB.
    EXPECT_TRUE(volumeFolderLine(volume).contains(
        QStringLiteral(" (") + texts.spaceUsedText(QStringLiteral("1.5 GB")) + QStringLiteral(", ")));

    VolumeStats stats;
    // Starts as true so that the later EXPECT_FALSE proves the call wrote it.
    bool warn = true;
    EXPECT_FALSE(volumeCountsLine(stats, 7, &warn));
    stats.fileCounts.insert(7, 3);
    stats.copyCounts.insert(7, 5);
    EXPECT_EQ(volumeCountsLine(stats, 7, &warn), texts.filesAndLocationsText(3, 5));
    EXPECT_FALSE(warn);
    stats.duplicateStats.insert(7, DuplicateStat{2, 2'600'000});
    EXPECT_EQ(volumeCountsLine(stats, 7, &warn),
        texts.filesAndLocationsText(3, 5) + QStringLiteral(" · ")
            + texts.wastedDuplicatesText(QStringLiteral("2"), QStringLiteral("3 MB")));
    EXPECT_TRUE(warn);
    stats.trackedBytes.insert(7, 10'400'000);
    // 2'600'000 of 10'400'000 bytes is a quarter.
    EXPECT_TRUE(volumeCountsLine(stats, 7, &warn)->contains(QStringLiteral("3 MB, 25.0%")));
}

TEST(DiskDetailsText, HistogramBuckets)
{
    VolumeStats stats;
    EXPECT_TRUE(histogramTexts(stats).isEmpty());
    // Volumes first, files second: {4, 2} reads as 2 files on "4+" volumes.
    stats.copyHistogram = {{1, 4}, {4, 2}};
    EXPECT_EQ(histogramTexts(stats),
        (QStringList{currentTexts().filesOnVolumesText(4, QStringLiteral("1"), 1),
            currentTexts().filesOnVolumesText(2, QStringLiteral("4+"), 4)}));
}
