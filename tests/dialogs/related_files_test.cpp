/*
 * Checks how the files related to a shown one are found in the catalogue, laid out in a grid and
 * offered in a dialog. Each test starts from a catalogue with two volumes and with Europe/Rome as
 * the local zone. The query tests write rows through the fixture's helpers, hand loadRelatedFiles
 * a pin for the shown file and compare the ids it returns, order included. The grid test skips the
 * catalogue and builds its pins and thumbnails itself. The dialog test runs the whole path, from
 * catalogue rows to a click that reports the chosen file back through the panel's callback.
 */
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QScrollBar>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <tuple>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "dialogs/file_details.h"
#include "dialogs/file_details_dialog.h"
#include "dialogs/file_details_host.h"
#include "dialogs/related_files.h"
#include "dialogs/related_files_dialog.h"
#include "map/thumbnail_paths.h"
#include "kit/quiet_file_details_host.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Milliseconds since the epoch for a wall-clock time in 2024, read in the process's local zone.
// That zone is Rome only once SetUp has set TZ, so call this from inside a test. For example,
// rome(3, 31, 12, 0) is 10:00 UTC, as summer time has begun by then.
qint64 rome(int month, int day, int hour, int minute)
{
    return QDateTime(QDate(2024, month, day), QTime(hour, minute)).toMSecsSinceEpoch();
}

// Keeps the order of the pins, so comparing the result with a list checks the sorting as well as
// the choice of files.
QStringList idsOf(const QList<MapPin> &pins)
{
    QStringList ids;
    for (const MapPin &pin : pins)
        ids << pin.id;
    return ids;
}

class RelatedFilesTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // A null value means TZ was not set at all, which is different from set but empty.
        // TearDown relies on that difference to put the environment back as it was.
        m_savedTz = qgetenv("TZ");
        qputenv("TZ", "Europe/Rome");
        // The C library keeps its own copy of the zone rules. Without this call local times could
        // still follow the zone that was in force before.
        tzset();
        db = std::make_shared<CatalogueDatabase>();
        // Volume 1 is the one file() uses unless told otherwise, and volume 2 is the one its "2:"
        // prefix selects. Their root paths matter to tests whose shown file has a full path, such
        // as /media/u/D/DCIM/Camera/2024/F.jpg, while the copies hold the path below the root.
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                            " (1, 'Disk', '/media/u/D', '/', 0), (2, 'Other', '/media/u/O', '/', 1)"));
    }
    void TearDown() override
    {
        // Runs the closing task to its end while the database object still exists.
        runTask(closeCatalogueDatabase(*db));
        if (m_savedTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_savedTz);
        // Needed after the variable is put back, for the same reason as in SetUp: later tests in
        // this process must not inherit Rome's rules.
        tzset();
    }

    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    // One file with one live copy per path given (on volume 1 unless "2:" starts it).
    void file(qint64 id, const QString &hash, const QString &name, int mediaType, std::optional<qint64> createdAt,
        const QStringList &paths)
    {
        runTask(executeSql(*db,
            QStringLiteral("INSERT INTO files (id, hash, name, media_type, created_at) VALUES (?, ?, ?, ?, ?)"),
            sqlArgs(id, hash, name, qint64(mediaType), createdAt)));
        // The path is taken by value because the volume prefix is cut off it below.
        for (QString path : paths) {
            qint64 volume = 1;
            // "2:/X/Trip/f.jpg" becomes volume 2 with the path "/X/Trip/f.jpg", and its device_id
            // below becomes "v2".
            if (path.startsWith(QLatin1String("2:"))) {
                volume = 2;
                path = path.mid(2);
            }
            runTask(executeSql(*db,
                QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                               " (?, ?, ?, 1, ?)"),
                sqlArgs(id, QStringLiteral("v%1").arg(volume), path, volume)));
        }
    }
    // Builds the pin of the file the user is looking at, without touching the catalogue. The name
    // is fixed whatever the path, so a test that cares about it sets it afterwards, as the dialog
    // test does.
    static MapPin shown(const QString &id, const QString &path, std::optional<qint64> createdAt)
    {
        MapPin pin;
        pin.id = id;
        pin.path = path;
        pin.name = QStringLiteral("shown.jpg");
        pin.createdAt = createdAt;
        return pin;
    }

    std::shared_ptr<CatalogueDatabase> db;

private:
    QByteArray m_savedTz;
};

} // namespace

// The capture day's photos and videos from local midnight to the next (a 23-hour day whole), by capture time.
TEST_F(RelatedFilesTest, SameDayPhotosAndVideos)
{
    // On 31 March 2024 Italian clocks went from 02:00 straight to 03:00, so this local day is an
    // hour short. Adding 24 hours to midnight would run into 1 April.
    const qint64 at = rome(3, 31, 12, 0);
    file(1, QStringLiteral("f0"), QStringLiteral("F.jpg"), 0, at, {QStringLiteral("/DCIM/Camera/2024/F.jpg")});
    file(
        2, QStringLiteral("late"), QStringLiteral("late.mp4"), 1, rome(3, 31, 23, 59), {QStringLiteral("/x/late.mp4")});
    // Exactly local midnight belongs to the day. The file is inserted after the later ones, so the
    // expected order can't come from insertion order.
    file(3, QStringLiteral("early"), QStringLiteral("early.jpg"), 0, rome(3, 31, 0, 0),
        {QStringLiteral("/y/early.jpg")});
    // Taken within the day but of media type 3, neither photo (0) nor video (1), so it must not be
    // listed.
    file(4, QStringLiteral("doc"), QStringLiteral("doc.pdf"), 3, rome(3, 31, 9, 0), {QStringLiteral("/y/doc.pdf")});
    // Exactly the next midnight is already outside: the day includes its start and excludes its
    // end.
    file(5, QStringLiteral("next"), QStringLiteral("next.jpg"), 0, rome(4, 1, 0, 0), {QStringLiteral("/y/next.jpg")});
    file(6, QStringLiteral("before"), QStringLiteral("before.jpg"), 0, rome(3, 30, 23, 59),
        {QStringLiteral("/y/b.jpg")});
    // Two tags on one file check that both reach the pin and that the file is still listed once.
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (2, 'mare'), (2, 'sera')"));

    const QPair<qint64, qint64> day = localDayBounds(at);
    // 23 hours are 82,800,000 ms; a day of fixed length would give 86,400,000.
    EXPECT_EQ(day.second - day.first, 23LL * 3600 * 1000);

    const QList<MapPin> related = runTask(
        loadRelatedFiles(*db, shown(QStringLiteral("f0"), QStringLiteral("/media/u/D/DCIM/Camera/2024/F.jpg"), at)));
    // The order is 00:00, 12:00, 23:59. The shown file is part of the list here; leaving it out is
    // the dialog's job.
    EXPECT_EQ(idsOf(related), QStringList({QStringLiteral("early"), QStringLiteral("f0"), QStringLiteral("late")}));
    const MapPin &late = related.value(2);
    EXPECT_EQ(late.mediaKind, QStringLiteral("video"));
    EXPECT_EQ(late.path, QStringLiteral("/x/late.mp4"));
    EXPECT_EQ(late.bestVolumeId, std::optional<qint64>(1));
    EXPECT_EQ(late.tags.size(), 2);
    // The file has a single copy, on volume 1, whose is_backup is 0.
    EXPECT_EQ(late.copies, 0);
    EXPECT_FALSE(late.isSafe);
}

// Without a capture time a date folder still gets the day's title, but the folder's list.
TEST_F(RelatedFilesTest, DateFolderWithoutCaptureTimeListsTheFolder)
{
    file(
        1, QStringLiteral("f0"), QStringLiteral("F.jpg"), 0, std::nullopt, {QStringLiteral("/DCIM/Camera/2024/F.jpg")});
    // Shares only the folder name "2024" with the shown file, not the parent folders. It has a
    // capture time of its own, which doesn't keep it out of a folder list.
    file(2, QStringLiteral("g"), QStringLiteral("G.jpg"), 0, rome(5, 1, 10, 0), {QStringLiteral("/old/2024/G.jpg")});
    const QString path = QStringLiteral("/media/u/D/DCIM/Camera/2024/F.jpg");
    // The title is worked out from the path alone: a folder named "2024" gives the same-day title,
    // "Trip" the same-folder one. It can therefore say "same day" above a list that was chosen by
    // folder.
    EXPECT_EQ(relatedFilesTitle(path), QStringLiteral("Foto dello stesso giorno"));
    EXPECT_EQ(relatedFilesTitle(QStringLiteral("/Photos/Trip/a.jpg")), QStringLiteral("File nella stessa cartella"));
    const QList<MapPin> related = runTask(loadRelatedFiles(*db, shown(QStringLiteral("f0"), path, std::nullopt)));
    EXPECT_EQ(idsOf(related), QStringList({QStringLiteral("f0"), QStringLiteral("g")}));
}

// Only files lying directly in a folder of exactly that name, on any volume, each once, by name.
TEST_F(RelatedFilesTest, SameFolderByExactName)
{
    file(1, QStringLiteral("a"), QStringLiteral("a.jpg"), 0, std::nullopt, {QStringLiteral("/Photos/Trip/a.jpg")});
    file(2, QStringLiteral("b"), QStringLiteral("b.doc"), 3, std::nullopt, {QStringLiteral("/Photos/Trip/b.doc")});
    // "Trip2" begins with the wanted name, so a prefix match would wrongly let it in.
    file(3, QStringLiteral("c"), QStringLiteral("c.jpg"), 0, std::nullopt, {QStringLiteral("/Photos/Trip2/c.jpg")});
    // Lies below Trip, but its own folder is "sub".
    file(4, QStringLiteral("d"), QStringLiteral("d.jpg"), 0, std::nullopt, {QStringLiteral("/Photos/Trip/sub/d.jpg")});
    // Two copies in two different folders named Trip must still give one entry.
    file(5, QStringLiteral("e"), QStringLiteral("e.jpg"), 0, std::nullopt,
        {QStringLiteral("/A/Trip/e.jpg"), QStringLiteral("/B/Trip/e.jpg")});
    file(6, QStringLiteral("f"), QStringLiteral("f.jpg"), 0, std::nullopt, {QStringLiteral("2:/X/Trip/f.jpg")});
    // The stored path is Trip\w.jpg, with a backslash and no leading separator. The folder name
    // has to be recognised in this form too.
    file(7, QStringLiteral("w"), QStringLiteral("w.jpg"), 0, std::nullopt, {QStringLiteral("Trip\\w.jpg")});

    // The shown path has no leading slash either; its folder name is still "Trip".
    const QList<MapPin> related
        = runTask(loadRelatedFiles(*db, shown(QStringLiteral("a"), QStringLiteral("Photos/Trip/a.jpg"), std::nullopt)));
    // Unlike the same-day list, the folder list takes b.doc, a file of media type 3.
    EXPECT_EQ(idsOf(related),
        QStringList(
            {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("e"), QStringLiteral("f"), QStringLiteral("w")}));
    // The path comes back as stored, with its backslash.
    EXPECT_EQ(related.value(4).path, QStringLiteral("Trip\\w.jpg"));
    EXPECT_EQ(related.value(3).bestVolumeId, std::optional<qint64>(2));
}

// No folder name, or a failing query, gives the empty list.
TEST_F(RelatedFilesTest, NoFolderOrFailingQueryIsEmpty)
{
    // The path is a bare file name, so there is no folder to compare with.
    file(1, QStringLiteral("a"), QStringLiteral("a.jpg"), 0, std::nullopt, {QStringLiteral("a.jpg")});
    EXPECT_TRUE(
        runTask(loadRelatedFiles(*db, shown(QStringLiteral("a"), QStringLiteral("a.jpg"), std::nullopt))).isEmpty());
    file(2, QStringLiteral("b"), QStringLiteral("b.jpg"), 0, std::nullopt, {QStringLiteral("/Trip/b.jpg")});
    // File b would match by its folder Trip, so an empty answer here comes from the failed query,
    // not from a lack of files.
    exec(QStringLiteral("DROP TABLE tags"));
    EXPECT_TRUE(runTask(loadRelatedFiles(*db, shown(QStringLiteral("b"), QStringLiteral("/Trip/b.jpg"), std::nullopt)))
                    .isEmpty());
}

// A grid of 3,000 related files reads only the thumbnails of the cells in view, a few at
// a time and off the event loop, holds no image of a cell out of view, and paints what
// it read.
TEST_F(RelatedFilesTest, GridReadsOnlyTheCellsInView)
{
    const QString folder = home.makeDir(QStringLiteral("thumbs"));
    QList<MapPin> files;
    for (int i = 0; i < 3000; ++i) {
        MapPin pin;
        // Padded to four digits: 7 becomes "r0007".
        pin.id = QStringLiteral("r%1").arg(i, 4, 10, QLatin1Char('0'));
        pin.name = pin.id + QStringLiteral(".jpg");
        files << pin;
        // Only the first 40 and the last 40 cells get a thumbnail, which covers the two places the
        // test looks at and spares writing 3,000 images.
        if (i < 40 || i >= 2960) {
            QImage image(240, 240, QImage::Format_RGB32);
            image.fill(Qt::red);
            const QString path = *thumbnailFileIn(folder, pin.id);
            // QImage::save doesn't create missing folders.
            QDir().mkpath(QFileInfo(path).absolutePath());
            ASSERT_TRUE(image.save(path, "JPG"));
        }
    }
    RelatedFilesGrid grid(files, folder);
    grid.resize(640, 480);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    auto [first, last] = grid.cellsInView();
    EXPECT_EQ(first, 0);
    // Keeps the view within the 40 cells that have a thumbnail. Beyond them, the count of held
    // images awaited below could not be reached.
    EXPECT_LT(last, 40);
    EXPECT_LE(grid.reading(), RelatedFilesGrid::kMaxReading);
    // Both ends of the range are in view, hence the + 1: cells 0 to 19 would need 20 images.
    ASSERT_TRUE(spinUntil([&] { return grid.reading() == 0 && grid.imagesHeld() == last - first + 1; }));
    grid.viewport()->repaint();
    QImage shot = grid.viewport()->grab().toImage();
    // JPEG's red, give or take its rounding.
    const auto reddish = [](const QColor &c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
    // Samples the middle of the cell's width, 10 pixels below its top, where the thumbnail is
    // painted.
    EXPECT_TRUE(reddish(shot.pixelColor(grid.cellRect(0).center().x(), grid.cellRect(0).top() + 10)));

    // Jumps to the end. The count awaited below covers just the cells now in view, so it is met
    // only if the images from the top have been let go.
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
    std::tie(first, last) = grid.cellsInView();
    EXPECT_EQ(last, 2999);
    ASSERT_TRUE(spinUntil([&] { return grid.reading() == 0 && grid.imagesHeld() == last - first + 1; }));
    // At this window size no more than five rows may be in view, partly visible ones included.
    EXPECT_LE(grid.imagesHeld(), 5 * RelatedFilesGrid::kColumns);
    grid.viewport()->repaint();
    shot = grid.viewport()->grab().toImage();
    EXPECT_TRUE(reddish(shot.pixelColor(grid.cellRect(last).center().x(), grid.cellRect(last).top() + 10)));
}

namespace {

// Finds the dialog among the open windows, since showRelatedFiles hands back a task and not the
// window. Hidden dialogs are passed over, so the second search can't return the first dialog once
// it has closed. Gives null when there is none.
QDialog *relatedDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("relatedFilesDialog") && w->isVisible())
            return qobject_cast<QDialog *>(w);
    }
    return nullptr;
}

} // namespace

// The dialog leaves out the shown file; a chosen cell is shown in the panel; only the shown file says nothing else was
// found.
TEST_F(RelatedFilesTest, DialogChoosesACellOrSaysNothingElse)
{
    // The name looks like markup, to check that it is displayed as text; the path on disk stays
    // plain.
    file(1, QStringLiteral("a"), QStringLiteral("<b>x</b>.jpg"), 0, std::nullopt,
        {QStringLiteral("/Photos/Trip/a.jpg")});
    file(2, QStringLiteral("b"), QStringLiteral("b.jpg"), 0, std::nullopt, {QStringLiteral("/Photos/Trip/b.jpg")});
    QuietHost host;
    FileDetailsDialog details(host);
    QStringList opened;
    DetailPanel inputs;
    inputs.file = shown(QStringLiteral("a"), QStringLiteral("/Photos/Trip/a.jpg"), std::nullopt);
    inputs.file.name = QStringLiteral("<b>x</b>.jpg");
    inputs.database = db;
    inputs.onShowFile = [&](MapPin pin) { opened << pin.id; };
    details.showFile(inputs);
    auto *name = details.findChild<QLabel *>(QStringLiteral("name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // A label may shorten a long name, in which case the tooltip must carry it whole.
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("<b>")) || name->toolTip() == inputs.file.name);

    // The panel belongs to the details dialog, so this shared pointer gets a deleter that does
    // nothing. The usual one would delete the panel a second time.
    std::shared_ptr<FileDetailsPanel> panel(details.panel(), [](FileDetailsPanel *) {});
    // A QCoro task starts running at once, up to its first wait, so the dialog can be looked up on
    // the next line. Keep the task: it is awaited after the click.
    QCoro::Task<> showing = showRelatedFiles(&details, panel);
    QDialog *dialog = relatedDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("File nella stessa cartella"));
    auto *stack = dialog->findChild<QStackedWidget *>();
    // Page 0 is shown while the list is loading; any other page means the answer has arrived.
    ASSERT_TRUE(spinUntil([&] { return stack->currentIndex() != 0; }));
    auto *grid = dialog->findChild<RelatedFilesGrid *>(QStringLiteral("relatedGrid"));
    ASSERT_NE(grid, nullptr);
    // The folder holds a and b, and a is the shown file, which leaves one cell.
    ASSERT_EQ(grid->files().size(), 1);
    EXPECT_NEAR(double(grid->cellSize().width()) / grid->cellSize().height(), 0.85, 0.01);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, grid->cellRect(0).center());
    // Waits until the task has finished, by which time the choice has reached onShowFile.
    QCoro::waitFor(std::move(showing));
    EXPECT_EQ(opened, QStringList({QStringLiteral("b")}));

    // File 2 keeps its row but has no copy left, so the folder lists just the shown file and the
    // dialog has nothing to offer.
    exec(QStringLiteral("DELETE FROM copies WHERE file_id = 2"));
    QCoro::Task<> again = showRelatedFiles(&details, panel);
    dialog = relatedDialog();
    ASSERT_NE(dialog, nullptr);
    stack = dialog->findChild<QStackedWidget *>();
    ASSERT_TRUE(spinUntil([&] { return stack->currentIndex() != 0; }));
    auto *empty = dialog->findChild<QLabel *>(QStringLiteral("relatedEmpty"));
    EXPECT_EQ(stack->currentWidget(), empty);
    EXPECT_EQ(empty->text(), QStringLiteral("Nessun altro file trovato qui."));
    dialog->findChild<QPushButton *>(QStringLiteral("close"))->click();
    QCoro::waitFor(std::move(again));
    // Still the one id from the first round: closing the dialog chooses nothing.
    EXPECT_EQ(opened.size(), 1);
}
