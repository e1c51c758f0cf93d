/*
 * Tests the text rules for a file's details and the panel that gathers places, tags and preview,
 * without drawing a window. The fixture joins a database in a temporary home, a panel and a
 * recording host. A test fills tables or writes files, calls show() with the result of
 * inputsFor(), then redraws through preview() or runs the event loop until the answers are in.
 * Mounted disks are folders below the temporary home, listed in roots, which must be set before
 * inputsFor() hands them over. Host calls and callbacks are recorded as strings and compared in
 * order.
 */
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QSet>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "dialogs/file_details.h"
#include "dialogs/file_details_host.h"
#include "kit/camera_samples.h"
#include "kit/manual_clock.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QString kSamples = cameraSamples(QStringLiteral("jpg/orientation/"));

// The shell's side, recorded: notices, opened files and Quick Look requests, whose
// answers the test hands over when it wants.
class RecordingDetailsHost final : public FileDetailsHost {
public:
    // Each entry joins text and duration, as in "... @4000", so one comparison covers both.
    QStringList notices;
    QStringList opened;
    QStringList quickLookPaths;
    std::optional<QByteArray> quickLookAnswer;
    bool quickLookHangs = false;

    void showNotice(const QString &text, qint64 durationMs) override
    {
        notices << text + QStringLiteral(" @") + QString::number(durationMs);
    }
    // The path is taken by value because a coroutine's frame may outlive the caller's string.
    // co_return makes this a coroutine that ends without suspending.
    QCoro::Task<> openWithSystem(QString path) override
    {
        opened << path;
        co_return;
    }
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int size) override
    {
        // Recorded before any wait, so a request that hangs is counted as well.
        quickLookPaths << path + QStringLiteral(" ") + QString::number(size);
        if (quickLookHangs) {
            // Longer than any limit the panel sets; the manual clock never gets there.
            co_await sleepFor(3'600'000);
        }
        // Read only after the wait, and copied, so the member still holds its value for a further
        // request.
        std::optional<QByteArray> answer = quickLookAnswer;
        co_return answer;
    }
};

// One plain colour in the given size. The tests recognise a picture by its size, since JPEG does
// not promise to keep exact colours.
QByteArray jpegBytes(QSize size, Qt::GlobalColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// Only these fields are set; size, position, tags and copies keep their defaults until a test
// changes them.
MapPin makePin(const QString &id, const QString &path, const QString &name = QStringLiteral("a.jpg"))
{
    MapPin p;
    p.id = id;
    p.path = path;
    p.name = name;
    p.mediaKind = QStringLiteral("photo");
    return p;
}

class FileDetailsTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        db = std::make_shared<CatalogueDatabase>();
        panel = FileDetailsPanel::create(host);
    }
    void TearDown() override
    {
        // The order matters: the panel is closed and released before its database goes, and
        // runTask() waits for the closing to end before the fixture is destroyed.
        panel->close();
        panel.reset();
        runTask(closeCatalogueDatabase(*db));
    }

    // Waits for the statement, so its rows are there before the next line runs.
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }

    DetailPanel inputsFor(MapPin pin)
    {
        DetailPanel inputs;
        inputs.file = std::move(pin);
        inputs.database = db;
        inputs.volumeRoots = roots;
        // The callback holds the fixture's address; TearDown() closes and releases the panel while
        // the fixture still exists.
        inputs.onClose = [this] { calls << QStringLiteral("close"); };
        return inputs;
    }
    static MapPin pin(const QString &id, const QString &path, const QString &name = QStringLiteral("a.jpg"))
    {
        return makePin(id, path, name);
    }
    // Redraws until the preview is no longer waiting on a disk, a decode or a request.
    PreviewContent settledPreview(QSize area = QSize(400, 300))
    {
        // Asking for the preview is what sets its loading going, so each turn of the wait asks
        // again, like a redraw. If the wait gives up, the last spinner is returned and the
        // caller's check of the kind fails.
        PreviewContent content = panel->preview(area);
        spinUntil([&] {
            content = panel->preview(area);
            return content.kind != PreviewContent::Kind::Spinner;
        });
        return content;
    }
    QString copyFile(const QString &from, const QString &to)
    {
        QDir().mkpath(QFileInfo(to).absolutePath());
        // QFile::copy() refuses to overwrite, so an existing target has to go first.
        QFile::remove(to);
        EXPECT_TRUE(QFile::copy(from, to)) << from.toStdString();
        return to;
    }
    QString writeFile(const QString &to, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(to).absolutePath());
        QFile file(to);
        // EXPECT rather than ASSERT, as gtest's ASSERT macros need a function returning void. The
        // file is closed, and its bytes flushed, when it goes out of scope on return.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return to;
    }
    QString thumbFor(const QString &fingerprint, QSize size = QSize(200, 150))
    {
        // The folder is named after the first two characters: "h-thumb" is stored as
        // thumbnails/h-/h-thumb.jpg. The fingerprint must equal the pin's id for the panel to find
        // it.
        const QString path = home.supportFolder() + QStringLiteral("/thumbnails/") + fingerprint.left(2)
            + QLatin1Char('/') + fingerprint + QStringLiteral(".jpg");
        writeFile(path, jpegBytes(size, Qt::green));
        return path;
    }

    // Declared before the panel, which was created with it, so the host is destroyed later.
    RecordingDetailsHost host;
    std::shared_ptr<CatalogueDatabase> db;
    std::shared_ptr<FileDetailsPanel> panel;
    VolumeRootMap roots;
    QStringList calls;
};

} // namespace

// Units of 1024 with halves up, four GPS decimals with a point in any locale, local capture time.
TEST(FileDetailsText, SizesCoordinatesAndTimes)
{
    // The unit is chosen before rounding: 1'048'575 bytes are below a MiB, and 1023.999 KiB round
    // to 1024 KB rather than turning into 1.0 MB. Zero has no text at all.
    const struct {
        const char *name;
        qint64 size;
        QString expected;
    } sizes[] = {
        {"just below a MiB", 1'048'575, QStringLiteral("1024 KB")},
        {"one MiB", 1'048'576, QStringLiteral("1.0 MB")},
        {"a half KiB up", 1'536, QStringLiteral("2 KB")},
        {"one GiB", 1'073'741'824, QStringLiteral("1.0 GB")},
        {"zero", 0, QString()},
    };
    for (const auto &row : sizes) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(detailSizeText(row.size), row.expected);
    }

    // A default-constructed QLocale takes the current default. It is put back after the loop
    // because setDefault() acts on the whole process and would reach later tests.
    const QLocale saved;
    // German writes a decimal comma, so formatting by locale would give "45,1235" and fail in the
    // second round.
    for (const QLocale &locale : {QLocale(QLocale::C), QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        const auto gps = gpsCoordinates(45.123456, 9.2);
        ASSERT_TRUE(gps.has_value());
        EXPECT_EQ(gps->first, QStringLiteral("45.1235"));
        EXPECT_EQ(gps->second, QStringLiteral("9.2000"));
    }
    QLocale::setDefault(saved);
    // A latitude of 0 is enough to count as no position, even beside a longitude of 9.2, and so is
    // a NaN in one coordinate.
    EXPECT_FALSE(gpsCoordinates(0, 9.2).has_value());
    EXPECT_FALSE(gpsCoordinates(45.1, std::numeric_limits<double>::quiet_NaN()).has_value());

    // The 59 seconds are cut off, not rounded: the minute stays 14:05.
    const qint64 at = QDateTime(QDate(2024, 3, 31), QTime(14, 5, 59)).toMSecsSinceEpoch();
    EXPECT_EQ(captureTimeText(at), QStringLiteral("2024-03-31 14:05"));
    EXPECT_EQ(captureTimeText(std::nullopt), QString());
}

// The folder below the scan folder without the file name; backslashes count as "/".
TEST(FileDetailsText, LocationFolderTable)
{
    // Removing "/Photos" from "/Photos/2021/a.jpg" leaves "2021/a.jpg", and dropping the name
    // leaves "2021". Directly in the scan folder no folder remains, so the name itself is shown,
    // with or without a final slash on the scan folder. An empty path gives the camera folder for
    // the photo and video kinds, but nothing for a document.
    const struct {
        const char *name;
        QString path;
        std::optional<QString> scanFrom;
        QString mediaKind;
        QString expected;
    } rows[] = {
        {"below the scan folder", QStringLiteral("/Photos/2021/a.jpg"), QStringLiteral("/Photos"), "photo",
            QStringLiteral("2021")},
        {"windows path", QStringLiteral("C:\\Foto\\2021\\a.jpg"), QStringLiteral("C:\\Foto"), "photo",
            QStringLiteral("2021")},
        {"directly in the scan folder", QStringLiteral("/Photos/a.jpg"), QStringLiteral("/Photos/"), "photo",
            QStringLiteral("a.jpg")},
        {"no scan folder", QStringLiteral("/DCIM/Camera/a.jpg"), std::nullopt, "photo", QStringLiteral("DCIM/Camera")},
        {"phone photo without path", QString(), std::nullopt, "video", QStringLiteral("DCIM/Camera")},
        {"phone document without path", QString(), std::nullopt, "document", QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FileLocation entry;
        entry.path = row.path;
        entry.volScanFrom = row.scanFrom;
        EXPECT_EQ(locationFolderText(entry, row.mediaKind), row.expected);
    }
}

// Safe with a backup place; else a path means no external backup; else none or phone only.
TEST(FileDetailsText, SafetyLineCases)
{
    // The two places differ only in the backup flag, so that flag alone decides between them.
    FileLocation onBackup;
    onBackup.isBackup = 1;
    FileLocation plain;
    plain.isBackup = 0;
    MapPin withPath = makePin(QStringLiteral("h"), QStringLiteral("a.jpg"));
    withPath.copies = 5;
    MapPin phoneOnly = makePin(QStringLiteral("h"), QString());
    phoneOnly.copies = 1;
    MapPin nowhere = phoneOnly;
    nowhere.copies = 0;
    MapPin safeByFlag = phoneOnly;
    safeByFlag.isSafe = true;

    // With places loaded, the count is their number: the first row gives 2 although the file
    // claims 5 copies. With none loaded it is the file's own figure, 1 or 0. In the third row one
    // plain place is loaded, so the file's safe flag no longer counts; as the file has no path
    // either, the result is phone only.
    const struct {
        const char *name;
        QList<FileLocation> locations;
        MapPin file;
        SafetyLineKind kind;
        int count;
    } rows[] = {
        {"a backup place", {plain, onBackup}, withPath, SafetyLineKind::Safe, 2},
        {"the file's flag before loading", {}, safeByFlag, SafetyLineKind::Safe, 1},
        {"loaded places outrank the flag", {plain}, safeByFlag, SafetyLineKind::PhoneOnly, 1},
        {"a path, no backup", {plain}, withPath, SafetyLineKind::NoExternalBackup, 1},
        {"no place", {}, nowhere, SafetyLineKind::NoSafeLocation, 0},
        {"phone only", {}, phoneOnly, SafetyLineKind::PhoneOnly, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const SafetyLine line = safetyLine(row.locations, row.file);
        EXPECT_EQ(line.kind, row.kind);
        EXPECT_EQ(line.count, row.count);
    }
}

// One line per place, missing copies left out, pathless copies last, labels from the volume, the computer or the phone.
TEST_F(FileDetailsTest, LocationsOnePerPlace)
{
    exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type) VALUES (1, 'h1', 'a.jpg', 0)"));
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                        " (1, 'Disk A', '/media/u/A', '/Photos', 0), (2, 'Disk B', '/media/u/B', '/', 1)"));
    exec(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('Q', 'device_name', 'Pixel')"));
    // Six copies make four lines. Rows 2 and 3 lie on the same volume and share one, and row 4 has
    // status 2 and is left out. Row 2 has the lowest status and so comes first, while row 1 has no
    // path and goes last.
    exec(QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES"
                        " (1, 1, 'P2', '', 1, NULL),"
                        " (2, 1, 'vol1', '/Photos/2021/a.jpg', 0, 1),"
                        " (3, 1, 'vol1', '/Photos/2021/copy/a.jpg', 0, 1),"
                        " (4, 1, 'vol2', '/x/a.jpg', 2, 2),"
                        " (5, 1, 'pc_local', '/home/u/Pictures/a.jpg', 1, NULL),"
                        " (6, 1, 'Q', '/DCIM/Camera/a.jpg', 1, NULL)"));

    panel->show(inputsFor(pin(QStringLiteral("h1"), QStringLiteral("/Photos/2021/a.jpg"))));
    ASSERT_TRUE(spinUntil([&] { return !panel->locations().isEmpty(); }));
    QStringList lines;
    for (const FileLocation &entry : panel->locations()) {
        const QString folder = locationFolderText(entry, panel->file().mediaKind);
        lines << locationLabel(entry) + (folder.isEmpty() ? QString() : QStringLiteral("  ") + folder);
    }
    // The statement orders by status only: among equal ones SQLite's order stands.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("Disk A  2021"));
    // Indexes 1 and 2 only, compared as a set because both copies have status 1 and may come in
    // either order.
    EXPECT_EQ(QSet<QString>(lines.begin() + 1, lines.begin() + 3),
        QSet<QString>({QStringLiteral("PC locale  home/u/Pictures"), QStringLiteral("Pixel  DCIM/Camera")}));
    EXPECT_EQ(lines[3], QStringLiteral("Dispositivo  DCIM/Camera")) << "the copy without a path comes last";
    const SafetyLine line = panel->safety();
    EXPECT_EQ(line.count, 4);
    // Disk B is a backup volume, but its only copy here is the one left out, so it does not make
    // the file safe.
    EXPECT_EQ(line.kind, SafetyLineKind::NoExternalBackup);
}

// A locations result that arrives after another file was chosen is dropped.
TEST_F(FileDetailsTest, LateLocationsOfAnotherFileAreDropped)
{
    exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a.jpg'), (2, 'h2', 'b.jpg')"));
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path) VALUES (1, 'Disk A', '/a'), (2, 'Disk B', '/b')"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                        " (1, 'v1', '/x/a.jpg', 1, 1), (2, 'v2', '/y/b.jpg', 1, 2)"));
    QStringList seen;
    bool switched = false;
    QObject watching; // the connection ends with the locals it writes
    QObject::connect(panel.get(), &FileDetailsPanel::changed, &watching, [&] {
        // A worker fast enough may answer before the switch; that answer is rightly shown.
        if (!switched)
            return;
        for (const FileLocation &entry : panel->locations())
            seen << locationLabel(entry);
    });
    panel->show(inputsFor(pin(QStringLiteral("h1"), QStringLiteral("/x/a.jpg"))));
    // The event loop does not run between the two calls, so the first query's answer can still be
    // under way when the second file is chosen.
    panel->show(inputsFor(pin(QStringLiteral("h2"), QStringLiteral("/y/b.jpg"))));
    switched = true;
    ASSERT_TRUE(spinUntil([&] { return !panel->locations().isEmpty(); }));
    // Both queries have answered once the second has: they run in order on one worker.
    EXPECT_EQ(locationLabel(panel->locations().value(0)), QStringLiteral("Disk B"));
    // The final list alone would not show a brief appearance of Disk A; the labels gathered at
    // each change after the switch do.
    EXPECT_FALSE(seen.contains(QStringLiteral("Disk A"))) << seen.join(QLatin1Char(',')).toStdString();
}

// Suggestions follow the typing in any case, at most 12, never a tag the file has; a new tag goes first.
TEST_F(FileDetailsTest, TagSuggestionsAndTagList)
{
    MapPin file = pin(QStringLiteral("h1"), QStringLiteral("/x/a.jpg"));
    file.tags = {QStringLiteral("Mare")};
    panel->show(inputsFor(file));
    // One suggestion the file already has, one empty, one match at the start of the word, fifteen
    // in the middle of it and one that does not match.
    QStringList suggestions{QStringLiteral("Mare"), QString(), QStringLiteral("marzo")};
    for (int i = 0; i < 15; ++i)
        suggestions << QStringLiteral("Tramare %1").arg(i);
    suggestions << QStringLiteral("Monti");
    panel->setTagSuggestions(suggestions);
    EXPECT_FALSE(panel->tagSuggestions().contains(QString()));

    // The input is trimmed and compared without case, as "mar" anywhere in a tag. Sixteen
    // suggestions match once "Mare" is left out, and the limit keeps "marzo" and eleven of the
    // others.
    panel->setTagInput(QStringLiteral("  MAR "));
    const QStringList visible = panel->visibleTagSuggestions();
    ASSERT_EQ(visible.size(), 12);
    EXPECT_EQ(visible.first(), QStringLiteral("marzo"));
    EXPECT_FALSE(visible.contains(QStringLiteral("Mare")));
    EXPECT_FALSE(visible.contains(QStringLiteral("Monti")));

    // The file's own tags grow at the end while the suggestions grow at the front, and the input
    // field is emptied.
    panel->appendTagToList(QStringLiteral("Lago"));
    EXPECT_EQ(panel->tags(), QStringList({QStringLiteral("Mare"), QStringLiteral("Lago")}));
    EXPECT_EQ(panel->tagSuggestions().first(), QStringLiteral("Lago"));
    EXPECT_TRUE(panel->tagInput().isEmpty());
    panel->appendTagToList(QStringLiteral("marzo"));
    EXPECT_EQ(panel->tagSuggestions().first(), QStringLiteral("Lago")) << "a known tag keeps its place";
    panel->removeTagFromList(QStringLiteral("Mare"));
    EXPECT_EQ(panel->tags(), QStringList({QStringLiteral("Lago"), QStringLiteral("marzo")}));
}

// What was typed survives a rebuild of the same file; another file resets the fields but not the suggestions.
TEST_F(FileDetailsTest, SameFileKeepsFieldsAnotherResets)
{
    MapPin first = pin(QStringLiteral("h1"), QStringLiteral("/x/a.jpg"));
    first.description = QStringLiteral("old");
    panel->show(inputsFor(first));
    panel->setTagSuggestions({QStringLiteral("Lago")});
    panel->setTagInput(QStringLiteral("typed"));
    panel->setDescriptionInput(QStringLiteral("new words"));

    // The pin still says "old", so its description must not be written over the words typed since.
    panel->show(inputsFor(first));
    EXPECT_EQ(panel->tagInput(), QStringLiteral("typed"));
    EXPECT_EQ(panel->descriptionInput(), QStringLiteral("new words"));

    // A different id marks another file, so tags and description come from the new pin.
    // Suggestions belong to the panel, not to one file.
    MapPin second = pin(QStringLiteral("h2"), QStringLiteral("/x/b.jpg"));
    second.description = QStringLiteral("second");
    second.tags = {QStringLiteral("Neve")};
    panel->show(inputsFor(second));
    EXPECT_TRUE(panel->tagInput().isEmpty());
    EXPECT_EQ(panel->descriptionInput(), QStringLiteral("second"));
    EXPECT_EQ(panel->tags(), QStringList({QStringLiteral("Neve")}));
    EXPECT_EQ(panel->tagSuggestions(), QStringList({QStringLiteral("Lago")}));
}

// Left, Right and Escape on key-down only; without a neighbour, and for other keys, the key is passed on.
TEST_F(FileDetailsTest, KeysOnKeyDownOnly)
{
    // Only a next file is announced, with its callback; nothing is set for a previous one, which
    // is why Left has nowhere to go.
    DetailPanel inputs = inputsFor(pin(QStringLiteral("h1"), QStringLiteral("/x/a.jpg")));
    inputs.hasNext = true;
    inputs.onNext = [this] { calls << QStringLiteral("next"); };
    panel->show(inputs);
    EXPECT_FALSE(panel->handleKey(Qt::Key_Left, false)) << "Left on the first file is passed on";
    EXPECT_TRUE(panel->handleKey(Qt::Key_Right, false));
    EXPECT_FALSE(panel->handleKey(Qt::Key_Right, true)) << "a repeat is not handled";
    EXPECT_FALSE(panel->handleKey(Qt::Key_A, false));
    EXPECT_TRUE(panel->handleKey(Qt::Key_Escape, false));
    // A single "next" proves that the repeated Right did not run the callback besides returning
    // false.
    EXPECT_EQ(calls, QStringList({QStringLiteral("next"), QStringLiteral("close")}));
}

// Absolute non-images show their type icon and name and nothing is read.
TEST_F(FileDetailsTest, PreviewTypeIconsReadNothing)
{
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    const struct {
        const char *name;
        QString file;
        PreviewContent::Icon icon;
    } rows[] = {
        {"video", QStringLiteral("clip.mp4"), PreviewContent::Icon::Video},
        {"pdf", QStringLiteral("doc.pdf"), PreviewContent::Icon::Pdf},
        {"music", QStringLiteral("a.mp3"), PreviewContent::Icon::Music},
        {"other", QStringLiteral("notes.txt"), PreviewContent::Icon::File},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The pins all say "photo", so the icon follows from the file name's ending. The files are
        // not written to disk, and one preview() without any wait must already give the answer.
        panel->show(inputsFor(pin(QString::fromLatin1(row.name), mounts("A/") + row.file, row.file)));
        const PreviewContent content = panel->preview(QSize(300, 200));
        EXPECT_EQ(content.kind, PreviewContent::Kind::TypeIcon);
        EXPECT_EQ(content.icon, row.icon);
        EXPECT_EQ(content.name, row.file);
    }
    // Read after the loop, so the two counters cover the four files together.
    EXPECT_EQ(panel->decodesStarted(), 0);
    EXPECT_EQ(panel->quickLookRequests(), 0);
}

// A camera JPEG on a mounted disk is shown upright, within the area, decoded once however often the panel redraws.
TEST_F(FileDetailsTest, PreviewDecodesUprightOnceWithinArea)
{
    // The camera pictures may be absent on a machine; the test is then skipped rather than failed.
    if (!QFileInfo::exists(kSamples + QStringLiteral("landscape_6.jpg")))
        GTEST_SKIP() << cameraSamplesAbsent(kSamples + QStringLiteral("landscape_6.jpg"));
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    const QString path = copyFile(kSamples + QStringLiteral("landscape_6.jpg"), mounts("A/DCIM/IMG_6.jpg"));
    panel->show(inputsFor(pin(QStringLiteral("h6"), path)));
    const QSize area(120, 100);
    const PreviewContent content = settledPreview(area);
    ASSERT_EQ(content.kind, PreviewContent::Kind::Image);
    EXPECT_GT(content.image.width(), content.image.height()) << "upright: a landscape picture";
    EXPECT_LE(content.image.width(), area.width());
    EXPECT_LE(content.image.height(), area.height());
    // These redraws come on top of those made while waiting, and the decoded picture must serve
    // them all for the same area.
    for (int i = 0; i < 20; ++i)
        panel->preview(area);
    EXPECT_EQ(panel->decodesStarted(), 1);
    EXPECT_EQ(panel->quickLookRequests(), 0);
}

// Small pictures are not enlarged.
TEST_F(FileDetailsTest, PreviewNeverEnlarges)
{
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    const QString path = writeFile(mounts("A/small.jpg"), jpegBytes(QSize(40, 30), Qt::red));
    panel->show(inputsFor(pin(QStringLiteral("hs"), path)));
    // The area is twenty times the picture's width and height, so fitting it to the area would
    // show at once in the size.
    const PreviewContent content = settledPreview(QSize(800, 600));
    ASSERT_EQ(content.kind, PreviewContent::Kind::Image);
    EXPECT_EQ(content.image.size(), QSize(40, 30));
}

// Not mounted: the cached thumbnail, else the placeholder; relative with no roots yet: a spinner.
TEST_F(FileDetailsTest, PreviewWithoutMountedDisk)
{
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    // The folder "Gone" lies under the mount base but is not among the roots. The answer comes
    // from the first call, without waiting.
    panel->show(inputsFor(pin(QStringLiteral("h-off"), mounts("Gone/a.jpg"))));
    EXPECT_EQ(panel->preview(QSize(300, 200)).kind, PreviewContent::Kind::Unavailable);
    thumbFor(QStringLiteral("h-thumb"));
    panel->show(inputsFor(pin(QStringLiteral("h-thumb"), mounts("Gone/a.jpg"))));
    EXPECT_EQ(panel->preview(QSize(300, 200)).kind, PreviewContent::Kind::Image);

    // Cleared before inputsFor() reads it. A relative path means nothing without a root, and as
    // roots may still arrive the panel waits instead of giving up.
    roots.clear();
    panel->show(inputsFor(pin(QStringLiteral("h-rel"), QStringLiteral("DCIM/a.jpg"))));
    EXPECT_EQ(panel->preview(QSize(300, 200)).kind, PreviewContent::Kind::Spinner);
    // The thumbnail was shown as an image too, yet it does not count as a decode.
    EXPECT_EQ(panel->decodesStarted(), 0);
}

// A damaged picture falls back to one Quick Look request at 1200 px, whose bytes are shown.
TEST_F(FileDetailsTest, PreviewDamagedImageUsesQuickLookOnce)
{
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    const QString path = writeFile(mounts("A/broken.heic"), QByteArray("not an image"));
    // Set before the first preview(), since the request is made during the wait and reads this
    // answer.
    host.quickLookAnswer = jpegBytes(QSize(64, 48), Qt::blue);
    panel->show(inputsFor(pin(QStringLiteral("hq"), path)));
    const PreviewContent content = settledPreview();
    ASSERT_EQ(content.kind, PreviewContent::Kind::Image);
    EXPECT_EQ(content.image.size(), QSize(64, 48));
    for (int i = 0; i < 20; ++i)
        panel->preview(QSize(400, 300));
    EXPECT_EQ(host.quickLookPaths, QStringList({path + QStringLiteral(" 1200")}));
    // The failed attempt is counted and not repeated on later redraws.
    EXPECT_EQ(panel->decodesStarted(), 1);
}

// A Quick Look request still running after 8 s counts as none: the thumbnail, else the placeholder.
TEST_F(FileDetailsTest, PreviewQuickLookLimit)
{
    // Created before the request starts, so that both its sleep and the panel's limit run on this
    // clock.
    ManualClock clock;
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    const QString path = writeFile(mounts("A/broken.jpg"), QByteArray("damaged"));
    host.quickLookHangs = true;
    panel->show(inputsFor(pin(QStringLiteral("hl"), path)));
    // The comma expression redraws and yields false: the panel moves on to Quick Look only while
    // it is being asked for a preview, and the wait ends by the request counter alone.
    spinUntil([&] { return panel->quickLookRequests() == 1 || (panel->preview(QSize(400, 300)), false); });
    ASSERT_EQ(panel->quickLookRequests(), 1);
    EXPECT_EQ(panel->preview(QSize(400, 300)).kind, PreviewContent::Kind::Spinner);
    // One millisecond before the limit the spinner still stands; the next one ends it. No
    // thumbnail was written, so the placeholder follows, and no second request is made.
    clock.advance(FileDetailsPanel::kQuickLookLimitMs - 1);
    EXPECT_EQ(panel->preview(QSize(400, 300)).kind, PreviewContent::Kind::Spinner);
    clock.advance(1);
    EXPECT_EQ(panel->preview(QSize(400, 300)).kind, PreviewContent::Kind::Unavailable);
    EXPECT_EQ(panel->quickLookRequests(), 1);
    // Let the held request end, so no suspended frame outlives the test.
    clock.advance(3'600'000);
    // The condition never holds, so the loop simply runs until its time is up and the resumed
    // coroutine can finish.
    spinUntil([] { return false; }, 50);
}

// The same relative path on two cards: only the card holding this file's bytes is shown and remembered.
TEST_F(FileDetailsTest, PreviewFindsTheFilesOwnCardOnly)
{
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    // Both cards hold a file at the same relative path. Stopping at the first one that exists
    // could show CardA's 30 by 20 picture instead of CardB's 32 by 24.
    roots = {{1, mounts("CardA")}, {2, mounts("CardB")}};
    const QString relative = QStringLiteral("DCIM/100CANON/IMG_0001.JPG");
    writeFile(mounts("CardA/") + relative, jpegBytes(QSize(30, 20), Qt::red));
    const QString own = writeFile(mounts("CardB/") + relative, jpegBytes(QSize(32, 24), Qt::blue));
    // Taken from the file's content and used as the pin's id, which is what the panel compares
    // with the candidates.
    const QString fingerprint = runTask(contentFingerprint(own));

    panel->show(inputsFor(pin(fingerprint, relative)));
    const PreviewContent content = settledPreview();
    ASSERT_EQ(content.kind, PreviewContent::Kind::Image);
    EXPECT_EQ(content.image.size(), QSize(32, 24));
    EXPECT_EQ(runTask(panel->resolvePreviewPath()), own);

    // On neither card: the placeholder, and nothing remembered.
    panel->show(inputsFor(pin(QStringLiteral("0123456789abcdef0123"), relative)));
    EXPECT_EQ(settledPreview().kind, PreviewContent::Kind::Unavailable);
    // With no match the path comes back as it was given, still relative.
    EXPECT_EQ(runTask(panel->resolvePreviewPath()), relative);
}

// The newest copy of this computer that exists is opened; a phone's path never; none gives the notice.
TEST_F(FileDetailsTest, OpenFileCopy)
{
    FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    roots = {{1, mounts("A")}};
    const QString older = writeFile(mounts("A/Photos/old.jpg"), "x");
    // This file exists on this computer, so only its device keeps it from being opened, not a
    // missing file.
    const QString phonePath = writeFile(home.path() + QStringLiteral("/x.jpg"), "x");
    exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a.jpg')"));
    // The stored root differs from the one in roots. The path opened lies under the latter, so the
    // current mount point counts, not the one in the table.
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'A', '/media/u/A', '/')"));
    // Copy 2 is newer than copy 1 on the same volume, but its file was not written, so the choice
    // falls back to copy 1. Copy 3 is the newest and belongs to a phone. Its path is bound as an
    // argument because it depends on the temporary home.
    runTask(executeSql(*db,
        QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES"
                       " (1, 1, 'v1', 'Photos/old.jpg', 1, 1), (2, 1, 'v1', 'Photos/gone.jpg', 1, 1),"
                       " (3, 1, 'PHONE', ?, 1, NULL)"),
        sqlArgs(phonePath)));
    panel->show(inputsFor(pin(QStringLiteral("h1"), QStringLiteral("Photos/old.jpg"))));
    runTask(panel->openFileCopy());
    EXPECT_EQ(host.opened, QStringList({older}));
    EXPECT_TRUE(host.notices.isEmpty());

    // With the last usable copy gone, the list of opened files stays as it was and exactly one
    // notice appears, with a duration of 4000 ms.
    QFile::remove(older);
    runTask(panel->openFileCopy());
    EXPECT_EQ(host.opened, QStringList({older})) << "the phone's path is never opened";
    EXPECT_EQ(host.notices, QStringList({currentTexts().noCopyFoundOnDiskText() + QStringLiteral(" @4000")}));
}
