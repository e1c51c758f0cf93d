/*
 * Checks how capture dates and coordinates are read from pictures, and how a scan turns that
 * reading into a CaptureInfo. Two entry points give the same kind of answer: readExifLocationSync
 * takes a path, exifLocationFromBytes takes the bytes, and both return an ExifLocation whose date,
 * lat and lng can each be missing on their own. The tests on real camera files skip themselves
 * when the sample folder is absent; the others build their input in memory or in a temporary
 * folder. The last two tests cover applyScanPosition and scanCaptureInfo, which put the scan's own
 * rules on top of the raw reading.
 */
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <cmath>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "kit/camera_samples.h"
#include "kit/exif_jpeg.h"
#include "kit/run_task.h"
#include "volumes/exif_location.h"

using namespace corvanta;
using corvanta::testing::jpegWithExif;
using corvanta::testing::runTask;

namespace {

// Set during static initialisation, before main, so cameraSamples() must not rely on a
// non-constant global of another source file: that one may not be built yet.
const QString kSamples = corvanta::testing::cameraSamples();

class ExifTest : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite, so the reader is ready
    // before any picture is parsed. A test written with plain TEST instead of this fixture would
    // not get that set-up.
    static void SetUpTestSuite() { initialiseMetadataReader(); }

    // False for a missing path and also for a plain file of that name, so a wrong sample path
    // shows up as skipped tests, not as failures.
    static bool samplesPresent() { return QFileInfo(kSamples).isDir(); }
};

// Month and minute sit close together in the argument list: mo is the second value, mi the fifth.
// The result is in the machine's local zone, so comparisons as instants or milliseconds hold in
// every zone only while the code under test also reads EXIF times as local.
QDateTime local(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

} // namespace

// Capture times and positions of every real camera file, as a reference reader gives
// them (original date, else the picture's DateTime; NAN: no coordinate).
TEST_F(ExifTest, CameraSamplesMatchReference)
{
    // GTEST_SKIP returns from the test body, so nothing below touches the sample folder when it is
    // absent.
    if (!samplesPresent())
        GTEST_SKIP() << corvanta::testing::cameraSamplesAbsent(kSamples);
    // A null date means that no date may be found at all, not that the check is left out.
    // Coordinates are signed decimal degrees, south and west negative: 43.4674483333333 is 43 +
    // 28/60 + 2.814/3600, and the Kodak picture's -0.3713 lies just south of the equator.
    const struct {
        const char *file;
        const char *date;
        double lat, lng; // NAN: absent
    } rows[] = {
        {"heic/IMG_5195.HEIC", "2021:04:11 15:47:53", 39.0513444444444, -94.2887722222222},
        {"heic/samplefilehub.heif", nullptr, NAN, NAN},
        {"heic/mobile/HMD_Nokia_8.3_5G.heif", "2022:02:03 14:44:07", 40.78868522, -4.00514085},
        {"heic/mobile/HMD_Nokia_8.3_5G_hdr.heif", "2022:01:12 07:30:14", 40.6629935, -3.76374051},
        {"heic/mobile/iphone_13_pro_max.HEIC", "2022:02:16 12:55:41", NAN, NAN},
        {"jpg/Canon_40D.jpg", "2008:05:30 15:56:01", NAN, NAN},
        {"jpg/Canon_40D_photoshop_import.jpg", "2008:07:31 10:05:49", NAN, NAN},
        {"jpg/Canon_DIGITAL_IXUS_400.jpg", "2004:08:27 13:52:55", NAN, NAN},
        {"jpg/Canon_PowerShot_S40.jpg", "2003:12:14 12:01:44", NAN, NAN},
        {"jpg/Fujifilm_FinePix6900ZOOM.jpg", "2001:02:19 06:40:05", NAN, NAN},
        {"jpg/Fujifilm_FinePix_E500.jpg", "2006:08:17 09:24:48", NAN, NAN},
        {"jpg/Kodak_CX7530.jpg", "2005:08:13 09:47:23", -0.3713, 36.0564166666667},
        {"jpg/Konica_Minolta_DiMAGE_Z3.jpg", "2005:03:10 15:10:48", NAN, NAN},
        {"jpg/Nikon_COOLPIX_P1.jpg", "2008:03:07 09:55:46", NAN, NAN},
        {"jpg/Nikon_D70.jpg", "2008:03:15 09:52:01", NAN, NAN},
        {"jpg/Olympus_C8080WZ.jpg", "2006:10:22 15:44:29", NAN, NAN},
        {"jpg/PaintTool_sample.jpg", nullptr, NAN, NAN},
        {"jpg/Panasonic_DMC-FZ30.jpg", "2008:07:16 11:33:20", NAN, NAN},
        {"jpg/Pentax_K10D.jpg", "2008:05:04 16:47:24", NAN, NAN},
        {"jpg/Reconyx_HC500_Hyperfire.jpg", nullptr, NAN, NAN},
        {"jpg/Ricoh_Caplio_RR330.jpg", "2004:08:31 19:52:58", NAN, NAN},
        {"jpg/Samsung_Digimax_i50_MP3.jpg", "2006:08:15 17:50:57", NAN, NAN},
        {"jpg/Sony_HDR-HC3.jpg", "2007:06:15 04:42:32", NAN, NAN},
        {"jpg/WWL_(Polaroid)_ION230.jpg", "2026:11:24 14:41:16", NAN, NAN},
        {"jpg/corrupted.jpg", "2015:09:08 11:02:17", NAN, NAN},
        {"jpg/long_description.jpg", "2008:07:31 10:50:00", NAN, NAN},
        {"jpg/exif-org/canon-ixus.jpg", "2001:06:09 15:17:32", NAN, NAN},
        {"jpg/exif-org/fujifilm-dx10.jpg", "2001:04:12 20:33:14", NAN, NAN},
        {"jpg/exif-org/fujifilm-finepix40i.jpg", "2000:08:04 18:22:57", NAN, NAN},
        {"jpg/exif-org/fujifilm-mx1700.jpg", "2000:09:02 14:30:10", NAN, NAN},
        {"jpg/exif-org/kodak-dc210.jpg", "2000:10:26 16:46:51", NAN, NAN},
        {"jpg/exif-org/kodak-dc240.jpg", "1999:05:25 21:00:09", NAN, NAN},
        {"jpg/exif-org/nikon-e950.jpg", "2001:04:06 11:51:40", NAN, NAN},
        {"jpg/exif-org/olympus-c960.jpg", "2000:11:07 10:41:43", NAN, NAN},
        {"jpg/exif-org/olympus-d320l.jpg", nullptr, NAN, NAN},
        {"jpg/exif-org/ricoh-rdc5300.jpg", "2000:05:31 21:50:40", NAN, NAN},
        {"jpg/exif-org/sanyo-vpcg250.jpg", "1998:01:01 00:00:00", NAN, NAN},
        {"jpg/exif-org/sanyo-vpcsx550.jpg", "2000:11:18 21:14:19", NAN, NAN},
        {"jpg/exif-org/sony-cybershot.jpg", "2000:09:30 10:59:45", NAN, NAN},
        {"jpg/exif-org/sony-d700.jpg", "1998:12:01 14:22:36", NAN, NAN},
        {"jpg/exif-org/sony-powershota5.jpg", nullptr, NAN, NAN},
        {"jpg/gps/DSCN0010.jpg", "2008:10:22 16:28:39", 43.4674483333333, 11.8851266666639},
        {"jpg/gps/DSCN0012.jpg", "2008:10:22 16:29:49", 43.4671566666639, 11.8853949999972},
        {"jpg/gps/DSCN0021.jpg", "2008:10:22 16:38:20", 43.4670816666639, 11.8845383333306},
        {"jpg/gps/DSCN0025.jpg", "2008:10:22 16:43:21", 43.468365, 11.8816349999722},
        {"jpg/gps/DSCN0027.jpg", "2008:10:22 16:44:01", 43.4684416666667, 11.881515},
        {"jpg/gps/DSCN0029.jpg", "2008:10:22 16:46:53", 43.4682433333306, 11.8801716666389},
        {"jpg/gps/DSCN0038.jpg", "2008:10:22 16:52:15", 43.4672549999972, 11.8792133333333},
        {"jpg/gps/DSCN0040.jpg", "2008:10:22 16:55:37", 43.4660116666389, 11.8791116666389},
        {"jpg/gps/DSCN0042.jpg", "2008:10:22 17:00:07", 43.464455, 11.8814783333333},
        {"jpg/hdr/canon_hdr_NO.jpg", "2015:02:09 22:47:44", NAN, NAN},
        {"jpg/hdr/canon_hdr_YES.jpg", "2015:02:09 22:48:10", NAN, NAN},
        {"jpg/hdr/iphone_hdr_NO.jpg", "2015:04:10 20:12:23", 40.4469722222222, -3.72475277777778},
        {"jpg/hdr/iphone_hdr_YES.jpg", "2015:04:10 20:12:23", 40.4469722222222, -3.72475277777778},
        {"jpg/invalid/image00971.jpg", nullptr, NAN, NAN},
        {"jpg/invalid/image01088.jpg", nullptr, NAN, NAN},
        {"jpg/invalid/image01137.jpg", nullptr, NAN, NAN},
        {"jpg/invalid/image01551.jpg", nullptr, NAN, NAN},
        {"jpg/invalid/image01713.jpg", nullptr, NAN, NAN},
        {"jpg/invalid/image01980.jpg", nullptr, NAN, NAN},
        {"jpg/invalid/image02206.jpg", nullptr, NAN, NAN},
        {"jpg/mobile/HMD_Nokia_8.3_5G.jpg", "2022:08:14 14:12:31", 60.1467055555556, 24.9067722222222},
        {"jpg/mobile/jolla.jpg", "2014:09:21 16:00:56", NAN, NAN},
        {"jpg/orientation/landscape_1.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_2.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_3.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_4.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_5.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_6.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_7.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/landscape_8.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_1.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_2.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_3.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_4.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_5.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_6.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_7.jpg", nullptr, NAN, NAN},
        {"jpg/orientation/portrait_8.jpg", nullptr, NAN, NAN},
        {"jpg/tests/11-tests.jpg", "2007:09:03 16:03:45", NAN, NAN},
        {"jpg/tests/22-canon_tags.jpg", "2007:11:29 16:16:21", NAN, NAN},
        {"jpg/tests/28-hex_value.jpg", "2008:08:21 14:53:03", NAN, NAN},
        {"jpg/tests/30-type_error.jpg", "2013:07:07 17:20:59", NAN, NAN},
        {"jpg/tests/32-lens_data.jpeg", "2012:07:14 16:30:12", NAN, NAN},
        {"jpg/tests/33-type_error.jpg", "2008:05:25 19:31:26", NAN, NAN},
        {"jpg/tests/35-empty.jpg", "2005:07:19 18:25:29", NAN, NAN},
        {"jpg/tests/36-memory_error.jpg", "2002:04:21 00:30:33", NAN, NAN},
        {"jpg/tests/42_IndexError.jpg", "2014:08:23 13:05:43", NAN, NAN},
        {"jpg/tests/45-gps_ifd.jpg", "2012:06:23 06:55:49", NAN, NAN},
        {"jpg/tests/67-0_length_string.jpg", "2016:09:12 10:05:31", 51.025, 7.59194444444444},
        {"jpg/tests/87_OSError.jpg", "2005:12:14 14:39:47", 43.7855944333333, 11.2346194333333},
        {"jpg/xmp/BlueSquare.jpg", "2005:09:07 15:09:51", NAN, NAN},
        {"jpg/xmp/no_exif.jpg", "2014:09:22 10:56:35", NAN, NAN},
    };
    for (const auto &row : rows) {
        // Adds the file name to each failure message of this round; without it a failed check
        // would not say which row it belongs to.
        SCOPED_TRACE(row.file);
        const ExifLocation got = readExifLocationSync(kSamples + QLatin1Char('/') + QLatin1String(row.file));
        if (row.date) {
            // Must be an ASSERT, because the next line dereferences the date. It leaves the whole
            // test, so the rows after a missing date go unchecked in that run.
            ASSERT_TRUE(got.date.has_value());
            // Compared as text, which prints the wall-clock time as stored, so the machine's zone
            // cannot change the outcome.
            EXPECT_EQ(got.date->toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")), QLatin1String(row.date));
        } else {
            EXPECT_FALSE(got.date.has_value());
        }
        // Latitude and longitude go through the same checks one by one, so a file that gave only
        // half a position would be noticed.
        for (const auto &[value, expected] : {std::pair{got.lat, row.lat}, std::pair{got.lng, row.lng}}) {
            // NAN compares unequal even to itself, so the marker has to be tested with isnan and
            // not with ==.
            if (std::isnan(expected)) {
                EXPECT_FALSE(value.has_value());
            } else {
                ASSERT_TRUE(value.has_value());
                // The table's values are rounded decimals, so exact equality would fail. A
                // difference of 1e-9 degrees of latitude is about 0.1 mm on the ground.
                EXPECT_NEAR(*value, expected, 1e-9);
            }
        }
    }
}

// Damaged and truncated files give an empty or partial answer, never a crash.
TEST_F(ExifTest, DamagedFilesDoNotCrash)
{
    if (!samplesPresent())
        GTEST_SKIP() << corvanta::testing::cameraSamplesAbsent(kSamples);
    QStringList damaged
        = QDir(kSamples + QStringLiteral("/jpg/invalid")).entryList({QStringLiteral("*.jpg")}, QDir::Files);
    // entryList gives bare file names; the folder is put in front so that the paths open from any
    // working directory.
    for (QString &name : damaged)
        name.prepend(kSamples + QStringLiteral("/jpg/invalid/"));
    // With an empty list the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(damaged.isEmpty());
    for (const QString &path : damaged) {
        SCOPED_TRACE(path.toStdString());
        // Empty is the full expectation here: neither a date nor a coordinate may come out of
        // these files.
        EXPECT_TRUE(readExifLocationSync(path).isEmpty());
    }
    // The partial case: this file is damaged too, but its date can still be read and must not be
    // thrown away with the rest.
    EXPECT_EQ(readExifLocationSync(kSamples + QStringLiteral("/jpg/corrupted.jpg")).date, local(2015, 9, 8, 11, 2, 17));
    // Every sample cut short at several places.
    QDirIterator it(kSamples, {QStringLiteral("*.jpg"), QStringLiteral("*.HEIC"), QStringLiteral("*.heif")},
        QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Reads at most 128 KiB, which bounds the memory used per sample; a shorter file simply
        // gives fewer bytes.
        const QByteArray head = file.read(131072);
        // For a file of 128 KiB or more the cuts fall at 3, 100, 43690 and 131071 bytes: inside
        // the first marker, early in the headers, in the middle, and one byte short. The casts
        // give the list a single element type, which the loop needs to compile. Results are
        // dropped, since only coming back without a crash counts.
        for (qsizetype cut : {qsizetype(3), qsizetype(100), head.size() / 3, head.size() - 1})
            (void)exifLocationFromBytes(head.left(cut));
    }
}

// A zero or impossible original date falls back to the picture's DateTime.
TEST_F(ExifTest, UnknownOriginalDateFallsBack)
{
    // Three ways for the original date to be unusable: all zeros, a day that does not exist (31
    // February) and month 13. Each must give the 2020 date. The last row is the counter-check: a
    // valid original date wins over the picture's DateTime.
    const struct {
        const char *original;
        std::optional<QDateTime> expected;
    } rows[] = {
        {"0000:00:00 00:00:00", local(2020, 1, 2, 3, 4, 5)},
        {"2023:02:31 10:00:00", local(2020, 1, 2, 3, 4, 5)},
        {"2023:13:01 10:00:00", local(2020, 1, 2, 3, 4, 5)},
        {"2019:06:07 08:09:10", local(2019, 6, 7, 8, 9, 10)},
    };
    for (const auto &row : rows) {
        const QByteArray jpeg = jpegWithExif(
            {{"Exif.Photo.DateTimeOriginal", row.original}, {"Exif.Image.DateTime", "2020:01:02 03:04:05"}});
        EXPECT_EQ(exifLocationFromBytes(jpeg).date, row.expected) << row.original;
    }
    // The fallback passes the same validity check as the original date. With both zero the answer
    // is no date at all, not an optional that holds an invalid QDateTime.
    const QByteArray bothZero = jpegWithExif(
        {{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"}, {"Exif.Image.DateTime", "0000:00:00 00:00:00"}});
    EXPECT_EQ(exifLocationFromBytes(bothZero).date, std::nullopt);
}

// GPS rationals are read directly; a broken rational or an impossible angle gives no coordinate.
TEST_F(ExifTest, GpsRationalsTable)
{
    // Degrees, minutes and seconds add up as d + m/60 + s/3600: 45 + 30/60 gives 45.5, negated for
    // S, and 1800/100 is 18 seconds, so 45 + 0.5 + 0.005 = 45.505. A zero denominator or a missing
    // third rational refuses that coordinate and leaves the other one. The limits 90 and 180 are
    // accepted, 91 and 181 are not. An unknown reference such as X leaves the angle positive.
    const struct {
        const char *lat, *latRef, *lng, *lngRef;
        std::optional<double> expectLat, expectLng;
    } rows[] = {
        {"45/1 30/1 0/1", "S", "12/1 30/1 0/1", "E", -45.5, 12.5},
        {"45/1 30/1 1800/100", "N", "0/1 0/1 0/1", "W", 45.505, 0.0},
        {"45/1 30/0 0/1", "N", "12/1 0/1 0/1", "E", std::nullopt, 12.0},
        {"91/1 0/1 0/1", "N", "181/1 0/1 0/1", "W", std::nullopt, std::nullopt},
        {"90/1 0/1 0/1", "S", "180/1 0/1 0/1", "W", -90.0, -180.0},
        {"45/1 30/1", "N", "12/1 0/1 0/1", "X", std::nullopt, 12.0},
    };
    for (const auto &row : rows) {
        const QByteArray jpeg = jpegWithExif({{"Exif.GPSInfo.GPSLatitude", row.lat},
            {"Exif.GPSInfo.GPSLatitudeRef", row.latRef}, {"Exif.GPSInfo.GPSLongitude", row.lng},
            {"Exif.GPSInfo.GPSLongitudeRef", row.lngRef}, {"Exif.Image.Make", "x"}});
        const ExifLocation got = exifLocationFromBytes(jpeg);
        SCOPED_TRACE(row.lat);
        // Presence must match before the values are compared: the checks below look only at got,
        // then dereference the expected value as well.
        ASSERT_EQ(got.lat.has_value(), row.expectLat.has_value());
        ASSERT_EQ(got.lng.has_value(), row.expectLng.has_value());
        if (got.lat) {
            // Sixtieths and 3600ths are mostly not exact in binary, hence a tolerance. It also
            // lets a negated zero pass for the 0 degrees west row.
            EXPECT_NEAR(*got.lat, *row.expectLat, 1e-12);
        }
        if (got.lng) {
            EXPECT_NEAR(*got.lng, *row.expectLng, 1e-12);
        }
    }
}

// Non-finite angles never become pins.
TEST_F(ExifTest, NonFiniteAngleIsRefused)
{
    // The quotient 1e308 / 1e-308 would be 1e616, far above the largest double (about 1.8e308), so
    // it becomes infinity. No denominator is zero, so a check for zero denominators alone would
    // let this through.
    const double huge[3] = {1e308, 1e308, 0};
    const double ones[3] = {1e-308, 1e-308, 1};
    EXPECT_EQ(gpsAngle(huge, ones, QStringLiteral("N"), QStringLiteral("S"), 90.0), std::nullopt);
}

// The scan's position rule drops only the exact (0, 0) pair.
TEST_F(ExifTest, ScanPositionRule)
{
    // A single zero is a real place, on the equator or the Greenwich meridian, so 0.0 with 12.5 is
    // kept. A latitude without a longitude also passes through unchanged.
    const struct {
        std::optional<double> lat, lng, expectLat, expectLng;
    } rows[] = {
        {0.0, 0.0, std::nullopt, std::nullopt},
        {0.0, 12.5, 0.0, 12.5},
        {45.0, std::nullopt, 45.0, std::nullopt},
    };
    for (const auto &row : rows) {
        // A new object for each row, so a position set by one row cannot hide that the next row
        // should leave it empty.
        CaptureInfo info;
        applyScanPosition(ExifLocation{std::nullopt, row.lat, row.lng}, info);
        EXPECT_EQ(info.lat, row.expectLat);
        EXPECT_EQ(info.lng, row.expectLng);
    }
}

// Without EXIF the scan falls back to the name's date, then the modification time,
// and replaces a time more than a day ahead with 2000-01-01.
TEST_F(ExifTest, ScanCaptureTimeFallbacks)
{
    QTemporaryDir dir;
    // The QFile is destroyed on return, which flushes and closes it, so the scan finds the full
    // content. EXPECT is used because an ASSERT returns nothing and would not compile in a lambda
    // that returns a string.
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // The modification time is handed to the scan as an argument, so the files' real times on disk
    // need no change. The year 2010 matches no other date in this test, which makes it clear which
    // source won.
    const qint64 mtime = local(2010, 5, 6, 7, 8, 9).toMSecsSinceEpoch();
    const QString named = write(QStringLiteral("IMG_20231231_235959.jpg"), "not a jpeg");
    // Only the day is taken from the name: IMG_20231231_235959 gives 2023-12-31 at midnight, not
    // at 23:59:59.
    EXPECT_EQ(runTask(scanCaptureInfo(named, QStringLiteral("photo"), mtime)).createdAtMs,
        local(2023, 12, 31, 0, 0, 0).toMSecsSinceEpoch());
    const QString plain = write(QStringLiteral("plain.jpg"), "not a jpeg");
    EXPECT_EQ(runTask(scanCaptureInfo(plain, QStringLiteral("photo"), mtime)).createdAtMs, mtime);
    // Three days ahead, 259,200,000 ms, is well past the one-day allowance, so the result does not
    // depend on how long the test takes.
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 3 * 86'400'000LL;
    // The same file as in the check above, with only the time changed, so the replacement comes
    // from the time alone.
    EXPECT_EQ(runTask(scanCaptureInfo(plain, QStringLiteral("photo"), future)).createdAtMs,
        local(2000, 1, 1, 0, 0, 0).toMSecsSinceEpoch());
    // The GPS reference tags are left out on purpose of the check: the angles then count as
    // positive. The name holds no date, so 2019 can only come from the EXIF data.
    const QString tagged = write(QStringLiteral("t.jpg"),
        jpegWithExif({{"Exif.Photo.DateTimeOriginal", "2019:06:07 08:09:10"},
            {"Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1"}, {"Exif.GPSInfo.GPSLongitude", "2/1 0/1 0/1"}}));
    const CaptureInfo info = runTask(scanCaptureInfo(tagged, QStringLiteral("photo"), mtime));
    EXPECT_EQ(info.createdAtMs, local(2019, 6, 7, 8, 9, 10).toMSecsSinceEpoch());
    // Exact comparison works here because whole degrees with zero minutes and seconds have no
    // rounding.
    EXPECT_EQ(info.lat, 1.0);
    EXPECT_EQ(info.lng, 2.0);
    // Documents never read EXIF.
    const QString doc
        = write(QStringLiteral("t.pdf"), jpegWithExif({{"Exif.Photo.DateTimeOriginal", "2019:06:07 08:09:10"}}));
    // The bytes do hold a readable 2019 date, so getting the modification time back shows that it
    // was left unused.
    EXPECT_EQ(runTask(scanCaptureInfo(doc, QStringLiteral("document"), mtime)).createdAtMs, mtime);
}
