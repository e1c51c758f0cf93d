/*
 * Checks how a capture date is read from file names, EXIF text and movie headers. The rules that
 * depend on the present get the fixed kNow, so results don't change with the clock. The two file
 * name readers have separate tables because the same name can give them different dates. For
 * movies, macSeconds and movieHeader build the bytes of a header, which are passed to the parser
 * directly or written to temporary files for the file reader.
 */
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "volumes/capture_dates.h"

using namespace corvanta;

namespace {

// Builds expected dates in the machine's own time zone, so the name and EXIF tables hold wherever
// the tests run.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// The limits in the tables hang on this moment: moving it to another year changes which of the
// 2025 and 2026 names are accepted.
const QDateTime kNow = local(2024, 6, 1, 12, 0, 0);

// A movie header box: type, version, three flag bytes, then the creation time.
QByteArray movieHeader(int version, quint64 seconds)
{
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end.
    QByteArray box("\0\0\0\x6cmvhd", 8);
    box.append(char(version));
    box.append(QByteArray(3, '\0'));
    // Version 1 stores the time in eight bytes; here every other version gets four.
    const int width = version == 1 ? 8 : 4;
    // Writes the highest byte first. With a width of four, anything above 32 bits is cut off.
    for (int i = width - 1; i >= 0; --i)
        box.append(char((seconds >> (8 * i)) & 0xff));
    box.append(QByteArray(40, '\0'));
    return box;
}

// Turns a date into the count stored in a movie header by adding a fixed offset to its Unix
// seconds.
quint64 macSeconds(const QDateTime &when)
{
    return quint64(when.toSecsSinceEpoch() + 2082844800LL);
}

} // namespace

// The strict name reader tries its three patterns in order and refuses future dates.
TEST(CaptureDates, DateFromFileNameTable)
{
    // Month 13 is refused, but a day or hour too large rolls over: 31 February 2023 becomes 3
    // March, and hour 25 becomes 1:00 on the next day. A name without a time gives noon. A refused
    // match does not end the search, so the name with both 20231301 and 2021-02-03 still gives the
    // second date.
    const struct {
        const char *name;
        std::optional<QDateTime> expected;
    } rows[] = {
        {"IMG_20231231_235959.jpg", local(2023, 12, 31, 23, 59, 59)},
        {"Screenshot 2021-07-04 at 10.11.12.png", std::nullopt},
        {"IMG-20200101-WA0003.jpg", local(2020, 1, 1, 12, 0, 0)},
        {"2022-05-06_07-08-09.mp4", local(2022, 5, 6, 7, 8, 9)},
        {"VID_20240601_120001.mp4", std::nullopt}, // one second after now
        {"IMG_19991231_120000.jpg", std::nullopt}, // before 2000
        {"IMG_20231301_120000.jpg", std::nullopt}, // month 13
        {"X_20230101_250000.jpg", local(2023, 1, 2, 1, 0, 0)}, // the hour rolls over
        {"IMG_20230231_120000.jpg", local(2023, 3, 3, 12, 0, 0)}, // the day rolls over
        {"IMG_20231301_120000-x-2021-02-03_04-05-06.jpg", local(2021, 2, 3, 4, 5, 6)},
        {"plain.jpg", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dateFromFileName(QString::fromLatin1(row.name), kNow), row.expected);
    }
}

// The scan's name reader takes only the first match and accepts up to next year.
TEST(CaptureDates, ParseFileNameDateTable)
{
    // The result is midnight even when the name holds a time. With kNow in 2024, 2025 passes and
    // 2026 does not.
    const struct {
        const char *name;
        std::optional<QDateTime> expected;
    } rows[] = {
        {"IMG_20231231_235959.jpg", local(2023, 12, 31)},
        {"Screenshot 2021-07-04 at 10.11.12.png", local(2021, 7, 4)},
        {"DSC01234_20200101.jpg", std::nullopt},
        {"20250102.jpg", local(2025, 1, 2)},
        {"20260102.jpg", std::nullopt},
        {"2023_02_31.jpg", local(2023, 3, 3)},
        {"no digits.jpg", std::nullopt},
    };
    for (const auto &row : rows) {
        const auto got = parseFileNameDate(QString::fromLatin1(row.name), kNow);
        if (row.expected) {
            // This reader returns milliseconds since the epoch, not a QDateTime, so the expected
            // date is converted first.
            EXPECT_EQ(got, row.expected->toMSecsSinceEpoch()) << row.name;
        } else {
            EXPECT_EQ(got, std::nullopt) << row.name;
        }
    }
}

// EXIF dates: a zero or impossible date counts as absent; other shapes give none.
TEST(CaptureDates, ExifDateTimeTable)
{
    // Unlike in file names, nothing rolls over: 31 February gives no date. The shape must match
    // exactly, so even one trailing blank is refused.
    const struct {
        const char *text;
        std::optional<QDateTime> expected;
    } rows[] = {
        {"2021:07:04 10:11:12", local(2021, 7, 4, 10, 11, 12)},
        {"0000:00:00 00:00:00", std::nullopt},
        {"2021:00:04 10:11:12", std::nullopt},
        {"2021:07:00 10:11:12", std::nullopt},
        {"2021:13:04 10:11:12", std::nullopt},
        {"2023:02:31 10:11:12", std::nullopt},
        {"2021:07:04 25:11:12", std::nullopt},
        {"2021:07:04", std::nullopt},
        {"2021:07:04 10:11:12 ", std::nullopt},
        {"2021-07-04 10:11:12", std::nullopt},
        {"2021:07:x4 10:11:12", std::nullopt},
        {"    :  :     :  :  ", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseExifDateTime(QString::fromLatin1(row.text)), row.expected);
    }
}

// The first movie header decides; zero, pre-2000 and far-future times give none.
TEST(CaptureDates, MovieHeaderTable)
{
    const qint64 nowMs = kNow.toMSecsSinceEpoch();
    const QDateTime when = QDateTime(QDate(2020, 1, 1), QTime(10, 0), Qt::UTC);
    // The filler in the first row shows that the header is searched for, not expected at the
    // start. A header of version 2 is passed over and the next one is used, but a zero time in a
    // version 0 header ends the search. One hour ahead of now is accepted, two days are not.
    const struct {
        QByteArray head;
        std::optional<qint64> expectedMs;
    } rows[] = {
        {QByteArray(100, 'x') + movieHeader(0, macSeconds(when)), when.toMSecsSinceEpoch()},
        {movieHeader(1, macSeconds(when)), when.toMSecsSinceEpoch()},
        {movieHeader(0, 0), std::nullopt},
        {movieHeader(0, macSeconds(QDateTime(QDate(1999, 6, 1), QTime(0, 0), Qt::UTC))), std::nullopt},
        {movieHeader(0, macSeconds(kNow.addDays(2))), std::nullopt},
        {movieHeader(0, macSeconds(kNow.addSecs(3600))), kNow.addSecs(3600).toMSecsSinceEpoch()},
        {movieHeader(2, 5) + movieHeader(0, macSeconds(when)), when.toMSecsSinceEpoch()},
        {movieHeader(0, 0) + movieHeader(0, macSeconds(when)), std::nullopt},
        {movieHeader(1, ~quint64(0)), std::nullopt},
        {QByteArray("mvhd", 4), std::nullopt},
    };
    for (const auto &row : rows) {
        const auto got = videoCreationDateFromHeader(row.head, nowMs);
        // Has to be an ASSERT: once both sides agree on having a value, expectedMs can be
        // dereferenced below.
        ASSERT_EQ(got.has_value(), row.expectedMs.has_value());
        if (got) {
            EXPECT_EQ(got->toMSecsSinceEpoch(), *row.expectedMs);
        }
    }
}

// Only mp4, mov, m4v and 3gp files are read, and only their first 64 KiB.
TEST(CaptureDates, VideoFileReader)
{
    QTemporaryDir dir;
    const QDateTime when = QDateTime(QDate(2020, 1, 1), QTime(10, 0), Qt::UTC);
    // Returns the full path. The local QFile closes when the lambda ends, so the bytes are on disk
    // before the reader opens the file.
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    const QByteArray header = movieHeader(0, macSeconds(when));
    const qint64 nowMs = kNow.toMSecsSinceEpoch();
    // The extension is matched without regard to case.
    EXPECT_EQ(readVideoCreationDate(write(QStringLiteral("a.MOV"), header), nowMs), when.toLocalTime());
    EXPECT_EQ(readVideoCreationDate(write(QStringLiteral("a.avi"), header), nowMs), std::nullopt);
    // 70000 filler bytes push the header past the first 65536, so it is not found.
    EXPECT_EQ(
        readVideoCreationDate(write(QStringLiteral("late.mp4"), QByteArray(70000, 'x') + header), nowMs), std::nullopt);
    // A file that can't be opened gives no date instead of an error.
    EXPECT_EQ(readVideoCreationDate(dir.filePath(QStringLiteral("missing.mp4")), nowMs), std::nullopt);
}
