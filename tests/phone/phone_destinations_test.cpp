/*
 * Checks where files from a phone land under the user's folders, and how phone paths, album names
 * and numbered file names are worked out. The fixture supplies the surroundings the results depend
 * on: a temporary home, a pinned time zone and a clock set to the middle of 2023. Tables of inputs
 * and expected results drive loops that call the functions under test, with expected home paths
 * built from the temporary home. The XDG test writes its configuration before it asks for the
 * folders, since the answers depend on that file.
 */
#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "kit/manual_clock.h"
#include "kit/temp_home.h"
#include "phone/phone_destinations.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;

// Local years are read in a pinned zone where 23:30 UTC on New Year's Eve is already
// the next year.
class PinnedZone {
public:
    // Changes TZ for the whole process, so an instance must outlive the code that relies on local
    // years. Rome is one hour ahead of UTC in winter: 23:30 UTC on 31 December 2021 is 00:30 on 1
    // January 2022 there.
    PinnedZone()
    {
        const char *old = std::getenv("TZ");
        // The value is copied before TZ is replaced, because the pointer from getenv may stop
        // being valid once the environment changes.
        m_saved = old ? QByteArray(old) : QByteArray();
        m_had = old != nullptr;
        qputenv("TZ", "Europe/Rome");
        // The C library keeps its own zone state, and tzset makes it read the new TZ.
        tzset();
    }
    ~PinnedZone()
    {
        // An unset TZ and an empty one mean different things, so the variable is removed rather
        // than set to an empty string when it was absent before.
        if (m_had)
            qputenv("TZ", m_saved);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_saved;
    // Tells an unset TZ from an empty one, since m_saved is empty in both cases.
    bool m_had = false;
};

// Members are built after the base class and destroyed in reverse order, so the old zone comes
// back after the clock is gone and before the base is torn down.
class PhoneDestinationsTest : public TempHomeTest {
protected:
    QString h(const QString &relative) const { return home.path() + QLatin1Char('/') + relative; }

    // Sets the XDG user folders as the desktop writes them.
    void writeUserDirs(const QByteArray &lines) { home.writeFile(QStringLiteral(".config/user-dirs.dirs"), lines); }

    PinnedZone zone;
    // Midday on 1 June keeps the year at 2023 in any time zone, and the row without a date expects
    // that year.
    ManualClock clock{QDateTime(QDate(2023, 6, 1), QTime(12, 0), QTimeZone::utc()).toMSecsSinceEpoch()};
};

// Builds the instant in UTC, so the milliseconds don't shift with the pinned zone; only the code
// under test turns them into a local year.
qint64 utcMs(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc()).toMSecsSinceEpoch();
}

} // namespace

// Kind, album, year and video root choose the folder; the name ends the path.
TEST_F(PhoneDestinationsTest, DestinationByKindAlbumAndYear)
{
    const qint64 in2021 = utcMs(2021, 7, 1, 10, 0);
    // The kind may be a number or a string, and a missing one counts as a photo. Strings match
    // exactly: "video" is known, while "image" and "Photo" fall through to Documents, as code 9
    // does. For a video album, isVideoRoot picks Videos over Pictures, but camera videos share the
    // photo camera folder.
    const struct {
        const char *name;
        Json file;
        QString expected;
    } rows[] = {
        {"camera roll, empty album", {{"name", "a.jpg"}, {"created_at", in2021}}, h("Pictures/DCIM/Camera/2021/a.jpg")},
        {"album Camera", {{"name", "a.jpg"}, {"folder", "Camera"}, {"created_at", in2021}},
            h("Pictures/DCIM/Camera/2021/a.jpg")},
        {"no date: this year", {{"name", "a.jpg"}, {"created_at", 0}}, h("Pictures/DCIM/Camera/2023/a.jpg")},
        {"local year, not UTC's", {{"name", "a.jpg"}, {"created_at", utcMs(2021, 12, 31, 23, 30)}},
            h("Pictures/DCIM/Camera/2022/a.jpg")},
        {"photo album", {{"name", "a.jpg"}, {"folder", "Holidays"}}, h("Pictures/Holidays/a.jpg")},
        {"nested album", {{"name", "a.jpg"}, {"folder", "Trips/Rome"}}, h("Pictures/Trips/Rome/a.jpg")},
        {"album loses trailing dots and spaces", {{"name", "a.jpg"}, {"folder", "Trip. ."}}, h("Pictures/Trip/a.jpg")},
        {"album with leading dots kept", {{"name", "a.jpg"}, {"folder", ".hidden"}}, h("Pictures/.hidden/a.jpg")},
        {"camera video", {{"name", "v.mp4"}, {"mediaType", 1}, {"created_at", in2021}},
            h("Pictures/DCIM/Camera/2021/v.mp4")},
        {"video album in Videos", {{"name", "v.mp4"}, {"mediaType", 1}, {"folder", "Clips"}, {"isVideoRoot", true}},
            h("Videos/Clips/v.mp4")},
        {"video album in Pictures", {{"name", "v.mp4"}, {"mediaType", "video"}, {"folder", "Clips"}},
            h("Pictures/Clips/v.mp4")},
        {"audio ignores the album", {{"name", "s.m4a"}, {"mediaType", 2}, {"folder", "Voice"}}, h("Music/s.m4a")},
        {"document", {{"name", "d.pdf"}, {"mediaType", 3}, {"folder", "Work"}}, h("Documents/d.pdf")},
        {"other code", {{"name", "x.bin"}, {"mediaType", 9}}, h("Documents/x.bin")},
        {"kind image is a document", {{"name", "x.jpg"}, {"mediaType", "image"}}, h("Documents/x.jpg")},
        {"kind Photo is a document", {{"name", "x.jpg"}, {"mediaType", "Photo"}}, h("Documents/x.jpg")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing optionals makes a missing destination an ordinary mismatch, so the remaining
        // rows still run.
        EXPECT_EQ(phoneFileDestination(row.file), std::optional<QString>(row.expected));
    }
}

// An unusable name or album gives no destination, never a path outside the folders.
TEST_F(PhoneDestinationsTest, UnusableNamesAndAlbumsGiveNone)
{
    // QString stores its length, as does the std::string made from it below, so the NUL and the
    // text after it reach the function instead of ending the string early.
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    const QString longSegment(256, QLatin1Char('x'));
    const struct {
        const char *name;
        QString fileName;
        QString album;
    } rows[] = {
        {"album ..", QStringLiteral("a.jpg"), QStringLiteral("..")},
        {"album . .", QStringLiteral("a.jpg"), QStringLiteral(". .")},
        {"album ../x", QStringLiteral("a.jpg"), QStringLiteral("../x")},
        {"album /tmp/x", QStringLiteral("a.jpg"), QStringLiteral("/tmp/x")},
        {"album x/", QStringLiteral("a.jpg"), QStringLiteral("x/")},
        {"album a//b", QStringLiteral("a.jpg"), QStringLiteral("a//b")},
        {"album with NUL", QStringLiteral("a.jpg"), nul},
        {"album segment of 256 bytes", QStringLiteral("a.jpg"), longSegment},
        {"empty name", QString(), QString()},
        {"name .", QStringLiteral("."), QString()},
        {"name ..", QStringLiteral(".."), QString()},
        {"name ../x.jpg", QStringLiteral("../x.jpg"), QString()},
        {"name with NUL", nul, QString()},
        {"name of 256 bytes", longSegment, QString()},
        {"our temporary name", QStringLiteral(".a.corvanta-part"), QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Json file = {{"name", row.fileName.toStdString()}, {"folder", row.album.toStdString()}};
        EXPECT_EQ(phoneFileDestination(file), std::nullopt);
    }
    // 255 bytes of name (two-byte letters) still fit.
    const QString fits = QString(127, QChar(0xe8)) + QLatin1Char('x');
    EXPECT_TRUE(phoneFileDestination(Json{{"name", fits.toStdString()}}));
    EXPECT_EQ(phoneFileDestination(Json{{"folder", "a.jpg"}}), std::nullopt); // no name at all
}

// The XDG user folders take the place of the fixed names when they lie below HOME.
TEST_F(PhoneDestinationsTest, XdgUserFoldersBelowHome)
{
    // Covers both sides of the rule: two folders below HOME are taken over, while one outside it
    // and one equal to it fall back to the fixed names.
    writeUserDirs("XDG_PICTURES_DIR=\"$HOME/Immagini\"\nXDG_VIDEOS_DIR=\"$HOME/Video\"\n"
                  "XDG_MUSIC_DIR=\"/srv/music\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    const PhoneMediaRoots roots = phoneMediaRoots();
    EXPECT_EQ(roots.pictures, h("Immagini"));
    EXPECT_EQ(roots.movies, h("Video"));
    EXPECT_EQ(roots.music, h("Music")); // outside HOME
    EXPECT_EQ(roots.documents, h("Documents")); // HOME itself
    // The camera and year levels are added below the renamed pictures folder, so the album lookup
    // uses the same roots.
    EXPECT_EQ(phoneAlbumFolder(QStringLiteral("photo"), QStringLiteral("Camera"), QStringLiteral("2020")),
        h("Immagini/DCIM/Camera/2020"));
}

// With a root (a volume's album folder), the root table applies.
TEST_F(PhoneDestinationsTest, AlbumFolderBelowARoot)
{
    // The paths are only compared as text, so this folder need not exist.
    const QString root = QStringLiteral("/media/u/Disk");
    // The root replaces the per-kind folders: a document without an album lands in the root
    // itself, not in Documents below it. Audio keeps its album here, whereas phoneFileDestination
    // drops it.
    const struct {
        const char *name;
        const char *kind;
        const char *album;
        std::optional<QString> expected;
    } rows[] = {
        {"photo, camera", "photo", "", root + QStringLiteral("/DCIM/Camera/2019")},
        {"video, Camera", "video", "Camera", root + QStringLiteral("/DCIM/Camera/2019")},
        {"photo album", "photo", "Trip", root + QStringLiteral("/Trip")},
        {"document, no album", "document", "", root},
        {"audio album", "audio", "Voice", root + QStringLiteral("/Voice")},
        {"unusable album", "photo", "..", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(phoneAlbumFolder(
                      QString::fromUtf8(row.kind), QString::fromUtf8(row.album), QStringLiteral("2019"), false, root),
            row.expected);
    }
}

// Covers the text rules for phone paths: how they are brought to one form, and how a path is
// matched to an album.
TEST_F(PhoneDestinationsTest, PhonePathsAndAlbumsCompare)
{
    // A result starts with one slash unless the input is empty. The storage prefix is cut as text,
    // not as a whole segment: "/sdcard2/a.jpg" leaves "2/a.jpg", which then gets its slash. It is
    // cut once, so a second "/sdcard" stays.
    const struct {
        const char *name;
        const char *path;
        const char *expected;
    } normalised[] = {
        {"storage prefix", "/storage/emulated/0/DCIM/Camera/a.jpg", "/DCIM/Camera/a.jpg"},
        {"drive letter and backslashes", "C:\\DCIM\\a.jpg", "/DCIM/a.jpg"},
        {"relative", "DCIM/a.jpg", "/DCIM/a.jpg"},
        {"plain text prefix", "/sdcard2/a.jpg", "/2/a.jpg"},
        {"one prefix only", "/sdcard/sdcard/a.jpg", "/sdcard/a.jpg"},
        {"empty", "", ""},
    };
    for (const auto &row : normalised) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalizePhonePath(QString::fromUtf8(row.path)), QString::fromUtf8(row.expected));
    }

    EXPECT_TRUE(isMessagingAppFolder(QStringLiteral("x/com.whatsapp/y"), QStringLiteral("x/com.whatsapp/y")));
    EXPECT_TRUE(isMessagingAppFolder(QStringLiteral("WhatsApp Images"), QStringLiteral("WhatsApp Images")));
    // A lower-case "whatsapp" segment is not enough by itself, unlike the package name in the
    // first call.
    EXPECT_FALSE(isMessagingAppFolder(QStringLiteral("/a/whatsapp/b"), QString()));

    // An empty album means the camera folder, matched without regard to case and followed by a
    // year of exactly four digits, so 20201 fails. A bare file name has no parent folder to
    // compare with the album.
    const struct {
        const char *name;
        const char *path;
        const char *album;
        bool expected;
    } inAlbum[] = {
        {"camera year, empty album", "Pictures/DCIM/Camera/2020/a.jpg", "", true},
        {"camera year, album Camera", "x/camera/2020/a.jpg", "Camera", true},
        {"five-digit year", "Pictures/DCIM/Camera/20201/a.jpg", "", false},
        {"album folder", "Pictures/Trip/a.jpg", "Trip", true},
        {"other folder", "Pictures/Other/a.jpg", "Trip", false},
        {"file alone", "a.jpg", "Trip", false},
    };
    for (const auto &row : inAlbum) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isInAlbumFolder(QString::fromUtf8(row.path), QString::fromUtf8(row.album)), row.expected);
    }
}

// Numbered names keep the extension and stay within 255 bytes, cut between characters.
TEST_F(PhoneDestinationsTest, NumberedNames)
{
    // The number goes before the last dot, so "a.tar.gz" splits into "a.tar" and ".gz". A dot at
    // the very start doesn't begin an extension, which is why ".profile" gets its number at the
    // end.
    const struct {
        const char *name;
        QString input;
        int n;
        QString expected;
    } rows[] = {
        {"extension", QStringLiteral("a.jpg"), 2, QStringLiteral("a (2).jpg")},
        {"last dot", QStringLiteral("a.tar.gz"), 3, QStringLiteral("a.tar (3).gz")},
        {"leading dot only", QStringLiteral(".profile"), 2, QStringLiteral(".profile (2)")},
        {"no extension", QStringLiteral("README"), 10, QStringLiteral("README (10)")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(numberedName(row.input, row.n), row.expected);
    }

    // The input already fills 255 bytes, and " (2)" needs four more, so the stem shrinks from 251
    // to 247 letters while the extension survives.
    const QString ascii = QString(251, QLatin1Char('a')) + QStringLiteral(".jpg");
    const QString numbered = numberedName(ascii, 2);
    EXPECT_EQ(numbered.toUtf8().size(), 255);
    EXPECT_TRUE(numbered.endsWith(QStringLiteral("a (2).jpg")));

    // Two-byte letters: the cut never splits one, so the name stays valid UTF-8.
    const QString wide = QString(125, QChar(0xe8)) + QStringLiteral(".jpg");
    const QString cut = numberedName(wide, 2);
    EXPECT_LE(cut.toUtf8().size(), 255);
    // A broken character would turn into a replacement when converted to UTF-8 and back, so
    // equality shows that the cut fell between characters.
    EXPECT_EQ(QString::fromUtf8(cut.toUtf8()), cut);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(" (2).jpg")));
    // A four-byte character (a surrogate pair in UTF-16) is dropped whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QString pairs;
    // 63 characters of four bytes make 252. With " (2).jpg" taking eight, 247 bytes remain for the
    // stem, which holds 61 whole characters, or 244 bytes.
    for (int i = 0; i < 63; ++i)
        pairs += emoji;
    const QString pairCut = numberedName(pairs + QStringLiteral(".jpg"), 2);
    EXPECT_LE(pairCut.toUtf8().size(), 255);
    EXPECT_FALSE(pairCut.contains(QChar(QChar::ReplacementCharacter)));
    EXPECT_EQ(QString::fromUtf8(pairCut.toUtf8()), pairCut);
}
