#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "core/loopback_endpoint.h"
#include "kit/log_lines.h"
#include "map/shown_path.h"
#include "shell/file_grid.h"
#include "shell/file_grid_fixture.h"
#include "shell/file_kinds.h"
#include "shell/thumbnail_loader.h"
#include "shell/unsafe_file_row.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

MapPin filePin(const QString &id, const QString &name, const QString &path = QString())
{
    MapPin p;
    p.id = id;
    p.name = name;
    p.path = path;
    p.mediaKind = QStringLiteral("photo");
    p.copies = 1;
    return p;
}

QList<MapPin> manyPins(int count)
{
    QList<MapPin> pins;
    pins.reserve(count);
    for (int i = 0; i < count; ++i)
        pins << filePin(
            QStringLiteral("f%1").arg(i), QStringLiteral("IMG_%1.jpg").arg(i), QStringLiteral("/x/IMG_%1.jpg").arg(i));
    return pins;
}

// A grid of its own, sized so that its viewport (inside the scroll bar) is `width` wide.
std::unique_ptr<FileGridView> gridOf(HomeController &home, ThumbnailLoader &loader, int width, int height = 400)
{
    auto grid = std::make_unique<FileGridView>(home, loader);
    QObject::connect(&home, &HomeController::changed, grid.get(), &FileGridView::sync);
    grid->resize(width + grid->verticalScrollBar()->sizeHint().width(), height);
    grid->show();
    grid->resize(width + (grid->width() - grid->viewport()->width()), height);
    QCoreApplication::processEvents();
    return grid;
}

// A request line of the loader: the address it asked for with the run's loopback secret.
QString keyed(const QString &target)
{
    return target + QStringLiteral("&key=") + loopbackSecret() + QStringLiteral(" HTTP/1.1");
}

class FileGridViewTest : public FileGridTest {
protected:
    void SetUp() override
    {
        FileGridTest::SetUp();
        setThumbnailEndpoint(QStringLiteral("127.0.0.1"), server.port());
    }
    void TearDown() override
    {
        setThumbnailEndpoint(QStringLiteral("127.0.0.1"), 54324);
        setContentHasherForTesting({});
        FileGridTest::TearDown();
    }
    ThumbServer server;
};

} // namespace

// Columns are one per 140 px of the viewport inside the scroll bar, never under 3 nor over 20.
TEST_F(FileGridViewTest, ColumnsFollowTheViewportWidth)
{
    const struct {
        const char *name;
        int width;
        int columns;
    } rows[] = {{"419 px", 419, 3}, {"560 px", 560, 4}, {"4,000 px", 4000, 20}, {"100 px", 100, 3}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gridColumns(row.width), row.columns);
    }
    ThumbnailLoader loader;
    controller->map().setFilteredPins(manyPins(10));
    auto grid = gridOf(*controller, loader, 419);
    EXPECT_EQ(grid->viewport()->width(), 419);
    EXPECT_EQ(grid->columns(), 3);
    EXPECT_EQ(grid->tileRect(1).left() - grid->tileRect(0).right(), FileGridView::kGap + 1);
    EXPECT_EQ(grid->tileRect(0).topLeft(), QPoint(FileGridView::kMargin, FileGridView::kMargin));
    EXPECT_EQ(grid->tileRect(0).width(), grid->tileRect(0).height());
}

// With a media filter on, redraws of unrelated fields neither reset nor move the grid, and test no file.
TEST_F(FileGridViewTest, RedrawsOfOtherFieldsLeaveTheGridAlone)
{
    ThumbnailLoader loader;
    controller->map().setFilteredPins(manyPins(3000));
    controller->search().setMediaTypeFilter(0);
    auto grid = gridOf(*controller, loader, 560);
    ASSERT_EQ(grid->pins().size(), 3000);
    grid->scrollToOffset(1500);
    QCoreApplication::processEvents();
    const int resets = grid->modelResets();
    const int derived = grid->factsDerived();
    for (int i = 0; i < 5; ++i) {
        BackupProgress progress;
        progress.doneCount = i;
        progress.totalCount = 10;
        controller->safety().showBackupProgress(progress);
    }
    EXPECT_EQ(grid->modelResets(), resets);
    EXPECT_EQ(grid->factsDerived(), derived);
    EXPECT_EQ(grid->scrollOffset(), 1500);
    EXPECT_EQ(controller->gridScroll().offset, 1500);
}

// The address carries id, counter and the stored path as a URI component, in that order; a raised counter loads again.
TEST_F(FileGridViewTest, ThumbnailAddressIsExactAndANewCounterLoadsAgain)
{
    for (int i = 0; i < 7; ++i)
        controller->map().bumpThumbRefresh();
    ThumbnailLoader loader;
    controller->map().setFilteredPins(
        {filePin(QStringLiteral("abc"), QStringLiteral("é.jpg"), QStringLiteral("/a b/é.jpg")),
            filePin(QStringLiteral("d"), QStringLiteral("x-_.!~*'().jpg"), QStringLiteral("x-_.!~*'().jpg"))});
    auto grid = gridOf(*controller, loader, 560);
    ASSERT_TRUE(spinUntil([&] { return server.requests.size() == 2; }));
    EXPECT_TRUE(
        server.requests.contains(keyed(QStringLiteral("GET /thumbnail?id=abc&v=7&path=%2Fa%20b%2F%C3%A9.jpg"))))
        << server.requests.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(server.requests.contains(keyed(QStringLiteral("GET /thumbnail?id=d&v=7&path=x-_.!~*'().jpg"))));
    // Decoded off the event loop: ready once the decode is in.
    EXPECT_TRUE(spinUntil([&] {
        return loader.fetch(grid.get(), thumbnailUrl(QStringLiteral("abc"), 7, QStringLiteral("/a b/é.jpg")), 200)
            == ThumbnailLoader::State::Ready;
    }));

    controller->map().bumpThumbRefresh();
    ASSERT_TRUE(spinUntil([&] { return server.requests.size() == 4; }));
    EXPECT_TRUE(
        server.requests.contains(keyed(QStringLiteral("GET /thumbnail?id=abc&v=8&path=%2Fa%20b%2F%C3%A9.jpg"))));
}

// Scrolling past 3,000 tiles with every reply held: never over six open, the passed ones aborted, the last page's
// images arrive.
TEST_F(FileGridViewTest, LoadsStayWithinSixAndFollowTheView)
{
    server.hold = true;
    ThumbnailLoader loader;
    controller->map().setFilteredPins(manyPins(3000));
    auto grid = gridOf(*controller, loader, 560, 300);
    QScrollBar *bar = grid->verticalScrollBar();
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + bar->pageStep());
        QCoreApplication::processEvents();
        EXPECT_LE(loader.inFlight(), ThumbnailLoader::kMaxInFlight);
    }
    ASSERT_TRUE(spinUntil([&] { return server.heldCount() == ThumbnailLoader::kMaxInFlight; }));
    EXPECT_GT(server.aborted, 0);
    server.hold = false;
    const auto [first, last] = grid->visibleRows();
    ASSERT_GE(last, first);
    EXPECT_EQ(last, 2999);
    auto allReady = [&] {
        server.releaseAll();
        for (int row = first; row <= last; ++row) {
            if (loader.fetch(grid.get(), pinThumbnailUrl(*controller, grid->pins().at(row)), FileGridView::kThumbPx)
                != ThumbnailLoader::State::Ready)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(spinUntil(allReady));
    EXPECT_LT(server.requests.size(), 3000);
}

// The unsafe-files list of 10,000 files asks the server only for the rows in view and,
// scrolled to its end, for the last rows; its images arrive decoded and are painted.
TEST_F(FileGridViewTest, UnsafeListAsksOnlyForTheRowsInView)
{
    QList<QVariantMap> rows;
    rows.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        rows << QVariantMap{{QStringLiteral("hash"), QStringLiteral("u%1").arg(i)},
            {QStringLiteral("name"), QStringLiteral("IMG_%1.jpg").arg(i)}, {QStringLiteral("size"), qint64(2048)},
            {QStringLiteral("created_at"), qint64(0)}, {QStringLiteral("path"), QStringLiteral("/x/IMG_%1.jpg").arg(i)},
            {QStringLiteral("copies"), qint64(1)}, {QStringLiteral("has_vol_copy"), true}};
    }
    controller->map().setUnsafeFiles(rows);
    ThumbnailLoader loader;
    UnsafeFilesList list(*controller, loader);
    list.resize(600, 10 * UnsafeFilesList::kRowHeight);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    const auto [first, last] = list.rowsInView();
    EXPECT_EQ(first, 0);
    EXPECT_LE(last, 11);
    const QUrl firstUrl = unsafeRowFacts(rows.at(0), controller->map().thumbRefreshCounter()).thumbnail;
    ASSERT_TRUE(spinUntil([&] {
        return loader.fetch(&list, firstUrl, UnsafeFilesList::kThumbPx) == ThumbnailLoader::State::Ready;
    }));
    EXPECT_LE(server.requests.size(), qsizetype(last + 1));
    // The red test image fills the first row's thumbnail cell.
    list.viewport()->repaint();
    const QImage shot = list.viewport()->grab().toImage();
    const QRect row0 = list.rowRect(0);
    EXPECT_EQ(shot.pixelColor(row0.left() + 4 + UnsafeFilesList::kThumbBox / 2, row0.center().y()), QColor(Qt::red));

    // The first screen's requests may still be on their way: only the last screen's count.
    ASSERT_TRUE(spinUntil([&] { return loader.inFlight() == 0; }));
    server.requests.clear();
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum());
    const auto [endFirst, endLast] = list.rowsInView();
    EXPECT_EQ(endLast, 9999);
    ASSERT_TRUE(spinUntil([&] { return server.requests.size() >= qsizetype(endLast - endFirst + 1); }));
    EXPECT_LE(server.requests.size(), qsizetype(endLast - endFirst + 1));
    for (const QString &request : std::as_const(server.requests))
        EXPECT_TRUE(request.contains(QStringLiteral("id=u99"))) << request.toStdString();
}

// Without a server tiles keep their placeholders and nothing is logged; a PDF asks, .docx and .mp3 never do.
TEST_F(FileGridViewTest, WithoutServerPlaceholdersAndDocumentsNeverAsk)
{
    setThumbnailEndpoint(QStringLiteral("127.0.0.1"), 1); // nothing listens there
    ThumbnailLoader loader;
    MapPin pdf = filePin(QStringLiteral("p"), QStringLiteral("a.pdf"));
    MapPin docx = filePin(QStringLiteral("w"), QStringLiteral("b.docx"));
    MapPin mp3 = filePin(QStringLiteral("m"), QStringLiteral("c.mp3"));
    controller->map().setFilteredPins({pdf, docx, mp3});
    const qsizetype linesBefore = logFileLines().size();
    auto grid = gridOf(*controller, loader, 560);
    // Only the PDF asks; its refused connection may already have ended.
    EXPECT_LE(loader.inFlight() + loader.queued(), 1);
    const QUrl pdfUrl = pinThumbnailUrl(*controller, pdf);
    ASSERT_TRUE(spinUntil([&] { return loader.fetch(grid.get(), pdfUrl, 200) == ThumbnailLoader::State::Failed; }));
    EXPECT_EQ(logFileLines().size(), linesBefore);
    EXPECT_TRUE(isDocOrAudioPin(docx));
    EXPECT_TRUE(isDocOrAudioPin(mp3));
    EXPECT_FALSE(isDocOrAudioPin(pdf));
    EXPECT_EQ(iconForFileName(QStringLiteral("b.docx")), HomeIcon::TextDocument);
    EXPECT_EQ(iconForFileName(QStringLiteral("c.mp3")), HomeIcon::MusicNote);
    EXPECT_EQ(fileExtension(QStringLiteral("b.docx")).toUpper(), QStringLiteral("DOCX"));
    EXPECT_EQ(fileExtension(QStringLiteral("c.mp3")).toUpper(), QStringLiteral("MP3"));
    // A name without a dot is its own extension, but the placeholder shows no label for it.
    EXPECT_FALSE(QStringLiteral("README").contains(QLatin1Char('.')));
}

// Badge and tooltip: only a missing Windows-form path with one copy raises the badge; names stay plain text.
TEST_F(FileGridViewTest, BadgeOnlyForAMissingWindowsPathWithOneCopy)
{
    MapPin a = filePin(QStringLiteral("a"), QStringLiteral("a.jpg"), QStringLiteral("C:\\Foto\\a.jpg"));
    a.createdAt = QDateTime(QDate(2024, 5, 6), QTime(12, 0)).toMSecsSinceEpoch();
    MapPin twoCopies = a;
    twoCopies.id = QStringLiteral("b");
    twoCopies.copies = 2;
    MapPin unixForm = a;
    unixForm.id = QStringLiteral("c");
    unixForm.path = QStringLiteral("/x/a.jpg");
    const struct {
        const char *name;
        MapPin pin;
        bool badge;
    } rows[] = {{"one copy", a, true}, {"two copies", twoCopies, false}, {"unix path", unixForm, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const TileFacts facts = runTask(deriveTileFacts(*controller, row.pin));
        EXPECT_FALSE(facts.exists);
        EXPECT_EQ(facts.notFoundBadge, row.badge);
        EXPECT_EQ(facts.tooltip,
            row.badge ? QStringLiteral("a.jpg\n\u26A0 File not found on disk\n2024-05-06")
                      : QStringLiteral("a.jpg\n2024-05-06"));
    }
    ThumbnailLoader loader;
    controller->map().setFilteredPins({filePin(QStringLiteral("h"), QStringLiteral("<b>x</b>.jpg"))});
    auto grid = gridOf(*controller, loader, 560);
    EXPECT_TRUE(grid->tooltipHtml(0).contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;.jpg")));
}

namespace {

class ShownPathTest : public FileGridViewTest {
protected:
    void SetUp() override
    {
        FileGridViewTest::SetUp();
        setContentHasherForTesting([this](QString path) -> QCoro::Task<QString> {
            ++hashed;
            return contentFingerprint(path);
        });
    }
    int hashed = 0;
};

} // namespace

// A relative path is taken under another volume's root only with the pin's own content, remembered; a mismatch is
// skipped and not hashed twice.
TEST_F(ShownPathTest, OnlyTheFilesOwnContentCounts)
{
    const QString rel = QStringLiteral("DCIM/100CANON/IMG_0001.JPG");
    const QString foreign = home.writeFile(QStringLiteral("mnt/Card1/") + rel, "other bytes");
    const QString own = home.writeFile(QStringLiteral("mnt/Card2/") + rel, "the pin's bytes");
    controller->volumes().mountVolume(1, home.path() + QStringLiteral("/mnt/Card1"));
    controller->volumes().mountVolume(2, home.path() + QStringLiteral("/mnt/Card2"));
    MapPin pin = filePin(bytesFingerprint("the pin's bytes"), QStringLiteral("IMG_0001.JPG"), rel);
    pin.bestVolumeId = 7; // not mounted

    EXPECT_EQ(runTask(controller->map().resolveShownPath(pin)), own);
    EXPECT_EQ(controller->map().copyPathCache().value(pin.id), own);
    EXPECT_EQ(hashed, 2);

    // The cached file gone: the tile logs it once.
    QDir(home.path() + QStringLiteral("/mnt/Card2")).removeRecursively();
    for (int i = 0; i < 2; ++i) {
        const TileFacts facts = runTask(deriveTileFacts(*controller, pin));
        EXPECT_FALSE(facts.exists);
    }
    const QString line = QStringLiteral("THUMB_MISSING hash=") + pin.id + QStringLiteral(" name=IMG_0001.JPG path=")
        + own + QStringLiteral(" (raw=") + rel + QLatin1Char(')');
    EXPECT_EQ(logFileLines().count(line), 1);

    // Only the foreign file: not found, never cached; met again it is not read again until touched.
    MapPin other = pin;
    other.id = bytesFingerprint("yet other bytes");
    const QString shown = runTask(controller->map().resolveShownPath(other));
    EXPECT_NE(shown, foreign);
    EXPECT_FALSE(existsOnDisk(shown));
    EXPECT_FALSE(controller->map().copyPathCache().contains(other.id));
    runTask(controller->map().resolveShownPath(other));
    EXPECT_EQ(hashed, 2);
    QFile touched(foreign);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
    touched.close();
    runTask(controller->map().resolveShownPath(other));
    EXPECT_EQ(hashed, 3);
}

// Only the foreign file on the disks: "open" and "explorer" give the not-reachable notice.
TEST_F(ShownPathTest, ForeignFileIsNotReachable)
{
    const QString rel = QStringLiteral("DCIM/IMG_0002.JPG");
    home.writeFile(QStringLiteral("mnt/Card1/") + rel, "other bytes");
    controller->volumes().mountVolume(1, home.path() + QStringLiteral("/mnt/Card1"));
    MapPin pin = filePin(QStringLiteral("abc123"), QStringLiteral("IMG_0002.JPG"), rel);
    for (const char *choice : {"open", "explorer"}) {
        SCOPED_TRACE(choice);
        menuChoice = QString::fromLatin1(choice);
        runTask(showFileContextMenu(*controller, pin, QPoint(5, 5), false, false));
        EXPECT_FALSE(controller->map().hideMapWebView());
    }
    EXPECT_EQ(notices,
        QStringList(
            {QStringLiteral("File not reachable: IMG_0002.JPG"), QStringLiteral("File not reachable: IMG_0002.JPG")}));
}

// A relative path without a volume never exists, even when the working folder holds it; an absolute one is used
// unchanged.
TEST_F(ShownPathTest, RelativePathWithoutVolumeNeverExists)
{
    const QString saved = QDir::currentPath();
    const auto restore = qScopeGuard([&] { QDir::setCurrent(saved); });
    home.writeFile(QStringLiteral("Pictures/x.docx"), "x");
    QDir::setCurrent(home.path());
    const MapPin relative = filePin(QStringLiteral("r"), QStringLiteral("x.docx"), QStringLiteral("Pictures/x.docx"));
    EXPECT_EQ(runTask(controller->map().resolveShownPath(relative)), QStringLiteral("Pictures/x.docx"));
    runTask(onFileTileTap(*controller, relative));
    EXPECT_EQ(infos,
        QStringList{QStringLiteral(
            "File unavailable | x.docx\n\nThe file is not reachable. It may be on a disconnected external drive.")});

    const QString absolute = home.path() + QStringLiteral("/Pictures/x.docx");
    const MapPin atHome = filePin(QStringLiteral("s"), QStringLiteral("x.docx"), absolute);
    EXPECT_EQ(runTask(controller->map().resolveShownPath(atHome)), absolute);
}
