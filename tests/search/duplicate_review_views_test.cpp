/*
 * Drives the duplicate review dialog the way a user does, with mouse clicks and key presses, and
 * reads the effect back from the screen model and from recorders such as opened, notices and
 * thumbnailLoads. Each test fills findings before openDialog(), because the dialog is built from
 * them. The pair lists are inspected as data: a helper fetches the card parts with their role,
 * text and rectangle, and a click goes to the centre of such a rectangle. Storing and thumbnail
 * loading run asynchronously, so settle() or spinUntil() has to come between an action and the
 * check that depends on it. Images come from a local test server or a helper program.
 */
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "core/helper_programs.h"
#include "map/thumbnail_makers.h"
#include "search/duplicates_review_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Adds look-up and click helpers for the pair lists to the shared fixture, which owns the dialog,
// the screen model and the test server.
class ReviewViewsTest : public ReviewScreenTest {
protected:
    // Call this after openDialog(). The static_cast is unchecked, so the tab passed in must be one
    // whose view is a pair list; the close-shot tab has a different view class.
    DuplicatePairListView *list(ReviewTab tab)
    {
        // Selects the tab only when it is not already the current one, so a test of the first tab
        // sees the state the dialog opened with.
        if (screen->selectedTabKind() != tab)
            screen->selectTab(int(screen->tabs().indexOf(tab)));
        auto *view = static_cast<DuplicatePairListView *>(dialog->viewOf(tab));
        // repaint() paints synchronously, unlike update(), so whatever the view works out or
        // requests while painting has happened before the test goes on.
        view->viewport()->repaint();
        return view;
    }
    // The parts of the card of a group (the first card row of its volume).
    QList<CardPart> cardOf(DuplicatePairListView *view, int group)
    {
        // Volume headers take up rows too and report a negative group, so a row number is not a
        // group number. An unknown group gives an empty list, in which partWith() finds nothing.
        for (int row = 0; row < view->rowCount(); ++row)
            if (view->groupOfRow(row) == group)
                return view->partsOfRow(row);
        return {};
    }
    // Returns the first match in list order. An empty text and a negative pair act as wildcards,
    // so passing -1 does not demand a part that belongs to no pair.
    static std::optional<CardPart> partWith(
        const QList<CardPart> &parts, CardPart::Role role, const QString &text = {}, int pair = -1)
    {
        for (const CardPart &p : parts)
            if (p.role == role && (text.isEmpty() || p.text == text) && (pair < 0 || p.pair == pair))
                return p;
        return std::nullopt;
    }
    void press(DuplicatePairListView *view, const CardPart &part)
    {
        // Part rectangles are in content coordinates, while mouse events go to the viewport, so
        // the scroll offset is subtracted. A part at y 500 in a list scrolled by 60 is clicked at
        // 440.
        const QPoint at = part.rect.center() - QPoint(0, view->verticalScrollBar()->value());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    }
};

// Content cards: headers by first-seen volume, labels, counts, chips and their guard.
TEST_F(ReviewViewsTest, ContentCards)
{
    // Folder B of the third group lies inside a .photoslibrary package, which is what triggers the
    // guard on the chips that would delete it.
    const QString library = QStringLiteral("/media/u/Disco/X.photoslibrary/o");
    FolderPairGroup first
        = group("Disco", "/Volumes/Disco/A", "/Volumes/Disco/B", {pair(1, 2, "<b>x</b>.jpg", "h1", 10)});
    first.folderAFileCount = 120;
    first.folderBFileCount = 4;
    // The volumes arrive as Disco, Altro, Disco, so grouping by first-seen volume has to pull
    // group 2 ahead of group 1.
    findings.contentGroups = {first, group("Altro", "/o/a", "/o/b", {pair(3, 4, "y.jpg")}),
        group("Disco", "/Volumes/Disco/C", library, {pair(5, 6, "z.jpg")})};
    openDialog();
    DuplicatePairListView *view = list(ReviewTab::Content);
    QList<QString> headers;
    // Only header rows have a negative group, and the first part of such a row carries the volume
    // name.
    for (int row = 0; row < view->rowCount(); ++row)
        if (view->groupOfRow(row) < 0)
            headers << view->partsOfRow(row).first().text;
    EXPECT_EQ(headers, (QList<QString>{QStringLiteral("Disco"), QStringLiteral("Altro")}));
    // The rows run: Disco header, group 0, group 2, Altro header, group 1. Row 2 therefore holds
    // group 2, although it was the last one added.
    EXPECT_EQ(view->groupOfRow(2), 2) << "a volume's groups stay together";

    const QList<CardPart> card = cardOf(view, 0);
    EXPECT_TRUE(partWith(card, CardPart::Role::Chip, QString::fromUtf8("✓ Mantieni Volumes/Disco/A")));
    EXPECT_TRUE(partWith(card, CardPart::Role::Chip, QString::fromUtf8("✓ Mantieni Volumes/Disco/B")));
    // Folder A holds 120 files against 4 in folder B, and only the larger count is expected in
    // bold.
    const auto amber = partWith(card, CardPart::Role::Count, QString::fromUtf8("· 120 file"));
    ASSERT_TRUE(amber);
    EXPECT_TRUE(amber->bold);
    EXPECT_EQ(amber->tooltip, QStringLiteral("File totali in questa cartella (non solo i doppioni)"));
    const auto faint = partWith(card, CardPart::Role::Count, QString::fromUtf8("· 4 file"));
    ASSERT_TRUE(faint);
    EXPECT_FALSE(faint->bold);
    EXPECT_FALSE(partWith(cardOf(view, 1), CardPart::Role::Count)) << "-1 shows no count";
    EXPECT_TRUE(partWith(card, CardPart::Role::Expander, QString::fromUtf8("▼ Mostra i 1 file in comune")));
    EXPECT_TRUE(partWith(card, CardPart::Role::Text, QString::fromUtf8("1 file · 10 B")));

    // The Photos library card: keep-A and delete-both struck through; a press shows the notice.
    const QList<CardPart> guarded = cardOf(view, 2);
    // Keeping C means deleting the copy in the Photos library, so this chip is struck through.
    // Keeping both deletes nothing and stays available.
    const auto keepA = partWith(guarded, CardPart::Role::Chip, QString::fromUtf8("✓ Mantieni Volumes/Disco/C"));
    ASSERT_TRUE(keepA);
    EXPECT_TRUE(keepA->struck);
    EXPECT_EQ(keepA->tooltip, QStringLiteral("Photos library file: delete it only from the Photos app"));
    EXPECT_TRUE(partWith(guarded, CardPart::Role::Chip, QString::fromUtf8("✕ Elimina entrambe"))->struck);
    EXPECT_FALSE(partWith(guarded, CardPart::Role::Chip, QString::fromUtf8("= Mantieni entrambe"))->struck);
    // A struck chip still takes the click, but the click only raises a notice and leaves the
    // decisions empty.
    press(view, *keepA);
    EXPECT_EQ(notices.size(), 1);
    EXPECT_TRUE(screen->decisions().isEmpty());

    // A chip press stores (after the look-up) and repaints; the kept folder turns green.
    press(view, *partWith(card, CardPart::Role::Chip, QString::fromUtf8("✓ Mantieni Volumes/Disco/A")));
    // The decision is stored asynchronously, so reading it before settle() returns could still
    // show the old state.
    ASSERT_TRUE(settle());
    EXPECT_EQ(screen->decisionFor(decisionKeyOfGroup(first)), pairChoice::a);
    const QList<CardPart> decided = cardOf(view, 0);
    EXPECT_TRUE(partWith(decided, CardPart::Role::Chip, QString::fromUtf8("✓ Mantieni Volumes/Disco/A"))->kept);
    EXPECT_TRUE(partWith(decided, CardPart::Role::FolderBox)->kept);

    // Pin, open and expander.
    const auto pin = partWith(decided, CardPart::Role::Pin);
    EXPECT_EQ(pin->tooltip,
        QStringLiteral("Imposta come cartella da svuotare: le coppie che la coinvolgono terranno "
                       "di default l'altra cartella"));
    press(view, *pin);
    EXPECT_EQ(screen->folderToEmpty(), QStringLiteral("/Volumes/Disco/A"));
    const auto pinned = partWith(cardOf(view, 0), CardPart::Role::Pin);
    EXPECT_TRUE(pinned->kept);
    EXPECT_EQ(pinned->tooltip, QString::fromUtf8("Cartella da svuotare — clicca per annullare"));
    // Pressing the pin of the folder already chosen clears the choice instead of setting it again.
    press(view, *pinned);
    EXPECT_FALSE(screen->folderToEmpty());
    press(view, *partWith(decided, CardPart::Role::OpenFolder));
    EXPECT_EQ(opened, QStringList{QStringLiteral("/Volumes/Disco/A")});
    // Taken before the expander is pressed, so that the last check can show that expanding moved
    // the cards without building the list again.
    const int before = view->rebuilds();
    press(view, *partWith(decided, CardPart::Role::Expander));
    const QList<CardPart> expanded = cardOf(view, 0);
    EXPECT_TRUE(partWith(expanded, CardPart::Role::Expander, QString::fromUtf8("▲ Nascondi i 1 file in comune")));
    // The name looks like HTML on purpose: the part must carry the tags as written, not text with
    // the markup removed.
    const auto name = partWith(expanded, CardPart::Role::Text, QStringLiteral("<b>x</b>.jpg"));
    ASSERT_TRUE(name) << "names stay plain text";
    EXPECT_TRUE(partWith(expanded, CardPart::Role::PairRow)->tooltip == QStringLiteral("Clicca per anteprima"));
    // Row 1 is still group 0 and row 2 the next card, so comparing the bottom of one with the top
    // of the other shows that the expanded card does not overlap its neighbour.
    ASSERT_EQ(view->groupOfRow(1), 0);
    EXPECT_LT(expanded.first().rect.bottom(), view->partsOfRow(2).first().rect.top()) << "the next card moved down";
    EXPECT_EQ(view->rebuilds(), before) << "a change lays out no list again";
}

// Same-folder rows: names from the paths, fallbacks, chips that toggle back to both.
TEST_F(ReviewViewsTest, SameFolderRows)
{
    // Both copies share the catalogue name IMG.jpg but differ in path. The second must be labelled
    // from its path, IMG copia.jpg, since the shared name could not tell them apart.
    DuplicatePair withPaths = pair(1, 2, "IMG.jpg", "h1", 2048);
    withPaths.pathA = QStringLiteral("/d/s/IMG.jpg");
    withPaths.pathB = QStringLiteral("/d/s/IMG copia.jpg");
    const DuplicatePair noPathA = pair(3, 4, "solo.jpg", "h2");
    findings.contentGroups = {};
    findings.sameFolderGroups = {group("V", "/d/s", "/d/s", {withPaths, noPathA})};
    openDialog();
    DuplicatePairListView *view = list(ReviewTab::SameFolder);
    const QList<CardPart> card = cardOf(view, 0);
    EXPECT_TRUE(partWith(card, CardPart::Role::NameLink, QStringLiteral("IMG copia.jpg"), 0));
    EXPECT_TRUE(partWith(card, CardPart::Role::Chip, QString::fromUtf8("✓ IMG copia.jpg"), 0));
    // The -1 is the wildcard of partWith(): the text alone finds the link of the second pair,
    // which falls back to the catalogue name for want of a path.
    const auto nameA = partWith(card, CardPart::Role::NameLink, QStringLiteral("solo.jpg"), -1);
    ASSERT_TRUE(nameA);
    // Without a path the chip reads Copia A, because the same catalogue name on both chips would
    // not say which copy is kept.
    EXPECT_TRUE(partWith(card, CardPart::Role::Chip, QString::fromUtf8("✓ Copia A"), 1));
    EXPECT_FALSE(partWith(card, CardPart::Role::Chip, QString::fromUtf8("= Mantieni entrambe")));
    press(view, *nameA);
    EXPECT_TRUE(opened.isEmpty()) << "an empty path opens nothing";

    // In a same-folder card each pair is decided separately, so the key is built from the group
    // and the pair, not from the group alone as for content cards.
    const QString key = decisionKeyOfPair(screen->sameFolderGroups().first(), noPathA);
    press(view, *partWith(card, CardPart::Role::Chip, QString::fromUtf8("✕ Elimina entrambe"), 1));
    ASSERT_TRUE(settle());
    EXPECT_EQ(screen->decisionFor(key), pairChoice::neither);
    // The card is fetched again because the first press changed it. Pressing the active chip a
    // second time returns the pair to both, and then no file counts for the trash.
    press(view, *partWith(cardOf(view, 0), CardPart::Role::Chip, QString::fromUtf8("✕ Elimina entrambe"), 1));
    EXPECT_EQ(screen->decisionFor(key), pairChoice::both);
    EXPECT_EQ(screen->countFilesToTrash(), 0);
}

// Pair thumbnails come from the loopback server; a fingerprint can only be an id.
TEST_F(ReviewViewsTest, ThumbnailLoads)
{
    server->setAnswer("/thumbnail", KitAnswer::text(jpegOf(redImage()), "image/jpeg"));
    // Put into the URL unescaped, this fingerprint would end at the & and add a path parameter,
    // and the # would cut off the rest. Escaped, it stays one id value: %26, %3D, %2F and %23.
    DuplicatePair hostile = pair(3, 4, "b.jpg", QStringLiteral("a&path=/x#"));
    DuplicatePair plain = pair(1, 2, "a.jpg", QStringLiteral("0123abcd"));
    plain.pathA = QStringLiteral("/d/s/a.jpg");
    findings.sameFolderGroups = {group("V", "/d/s", "/d/s", {plain, hostile})};
    openDialog();
    list(ReviewTab::SameFolder);
    // Loads start without a fixed order, so the test waits for two requests and then looks each
    // target up in the list instead of comparing positions.
    ASSERT_TRUE(spinUntil([this] { return server->requests().size() >= 2; }));
    QList<QByteArray> targets;
    for (const KitRequest &r : server->requests())
        targets << r.method + ' ' + r.target;
    EXPECT_TRUE(targets.contains("GET /thumbnail?id=0123abcd"));
    EXPECT_TRUE(targets.contains("GET /thumbnail?id=a%26path%3D%2Fx%23"));
}

// The preview falls back to the thumbnailer's picture of the file when the server
// refuses the image (the file is never decoded in the program), and to the icon
// without a server; nothing is logged.
TEST_F(ReviewViewsTest, PreviewFallbacks)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.png"));
    ASSERT_TRUE(redImage(40, 30).save(file));
    ThumbnailerPool pool(helperProgram(QStringLiteral("corvanta-thumbnailer")));
    // The co_return of nullopt stands for a catalogue without a path, so the makers have only the
    // file path handed to them to work from.
    ThumbnailMakers makers(pool, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    findings.services.quickLookThumbnail
        = [&makers](QString path, int size) { return makers.quickLookThumbnail(std::move(path), size); };
    // The 404 makes the server refuse the image, which forces the preview on to its next source,
    // the thumbnailer.
    server->setAnswer("/image", KitAnswer::withStatus(404));
    findings.contentGroups = {group("V", "/a", "/b", {pair(1, 2, "a.jpg", "h1")})};
    openDialog();
    QDialog *preview = showDuplicatePreview(findings, QStringLiteral("h1"), file, false, dialog.get());
    auto *picture = preview->findChild<QWidget *>(QStringLiteral("previewPicture"));
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(spinUntil([&] { return server->requestCount("/image") == 1; }));
    EXPECT_EQ(server->requests().first().target, QByteArray("/image?id=h1"));
    // The thumbnailer's picture of the file is drawn once the refusal arrived.
    ASSERT_TRUE(spinUntil([&] {
        // Samples the middle of the grabbed widget and accepts a range of reds, so that scaling or
        // lossy encoding on the way does not fail the test.
        const QImage shown = picture->grab().toImage();
        const QColor centre = shown.pixelColor(shown.rect().center());
        return centre.red() > 200 && centre.green() < 60 && centre.blue() < 60;
    }));
    EXPECT_EQ(preview->findChild<QWidget *>(QStringLiteral("previewClose"))->toolTip(), QStringLiteral("Chiudi"));
    // Escape may hide the dialog or also delete it. The QPointer turns null on deletion, so the
    // wait handles both without touching a dead object.
    QPointer<QDialog> guard(preview);
    QTest::keyClick(preview, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !guard || !guard->isVisible(); }));

    // A video: the open button works only with a path.
    QDialog *video = showDuplicatePreview(findings, QString(), QString(), true, dialog.get());
    auto *openVideo = video->findChild<QPushButton *>(QStringLiteral("previewOpenVideo"));
    EXPECT_EQ(openVideo->text(), QStringLiteral("Open video with default app"));
    // With an empty path there is nothing to hand to the default application, so the button is
    // disabled; the second dialog has a path and its click reaches opened.
    EXPECT_FALSE(openVideo->isEnabled());
    video->reject();
    QDialog *withPath = showDuplicatePreview(findings, QString(), QStringLiteral("/v/clip.mov"), true, dialog.get());
    withPath->findChild<QPushButton *>(QStringLiteral("previewOpenVideo"))->click();
    EXPECT_EQ(opened, QStringList{QStringLiteral("/v/clip.mov")});
    withPath->reject();
    EXPECT_TRUE(messages().filter(QStringLiteral("thumbnail")).isEmpty());
}

// Close-shot tiles: texts, one thumbnail load per path for the dialog's life, marks.
TEST_F(ReviewViewsTest, CloseShotTiles)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("IMG_2.png"));
    ASSERT_TRUE(redImage().save(file));
    // A QDateTime built without a zone is in local time, so the expected 18:30:05 does not depend
    // on the time zone of the machine.
    const qint64 at = QDateTime(QDate(2025, 8, 7), QTime(18, 30, 5)).toMSecsSinceEpoch();
    CloseShotPhoto named = shot(1, QString(), 1048576, at);
    named.name = QStringLiteral("<b>x</b>.jpg");
    named.folder = QStringLiteral("Foto/<i>2025");
    findings.contentGroups = {group("V", "/a", "/b", {pair(1, 2, "a.jpg")})};
    // The sizes sit on either side of a unit change: 1048576 bytes is exactly 1.0 MB, while
    // 1048575 is 1023.999 KB and rounds to 1024 KB. The time 0 counts as no date and leaves the
    // last part of the text empty.
    findings.closeShots = {named, shot(2, file, 1048575, 0), shot(3), shot(4), shot(5)};
    openDialog();
    const int shotsTab = int(screen->tabs().indexOf(ReviewTab::CloseShots));
    dialog->tabBar()->setCurrentIndex(shotsTab);
    auto *grid = static_cast<CloseShotGridView *>(dialog->viewOf(ReviewTab::CloseShots));
    ASSERT_NE(grid, nullptr);
    grid->viewport()->repaint();
    EXPECT_EQ(grid->tileTexts(0),
        (QStringList{QStringLiteral("<b>x</b>.jpg"), QStringLiteral("<i>2025"),
            QString::fromUtf8("1.0 MB  ·  07/08  18:30:05")}));
    EXPECT_EQ(grid->tileTexts(1).at(2), QString::fromUtf8("1024 KB  ·  "));
    // convertFromPlainText() escapes its input once. A tooltip that was already escaped would come
    // out as &amp;lt;i&amp;gt; and fail, so this shows that the folder name is returned raw.
    EXPECT_EQ(Qt::convertFromPlainText(grid->folderTooltip(0)).contains(QStringLiteral("&lt;i&gt;")), true);
    const QSize tile = grid->tileSize();
    EXPECT_NEAR(qreal(tile.width()) / tile.height(), 0.78, 0.01);
    // QRect::right() is left + width - 1, hence the extra 1 here; bottom() needs the same
    // correction in the next check, where the fifth tile lies one row below the first.
    EXPECT_EQ(grid->tileRect(1).left() - grid->tileRect(0).right() - 1, CloseShotGridView::kGap);
    EXPECT_EQ(grid->tileRect(4).top(), grid->tileRect(0).bottom() + 1 + CloseShotGridView::kGap);
    EXPECT_EQ(grid->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    ASSERT_TRUE(settle());
    grid->viewport()->repaint();
    // Leaving the tab and coming back, with a repaint on each side, would request the thumbnails
    // again if they were not kept for the life of the dialog.
    dialog->tabBar()->setCurrentIndex(0);
    dialog->tabBar()->setCurrentIndex(shotsTab);
    grid->viewport()->repaint();
    ASSERT_TRUE(settle());
    // If removing duplicates changes nothing, no path was loaded twice; the count of 5 then shows
    // that every photo was loaded.
    QStringList unique = thumbnailLoads;
    unique.removeDuplicates();
    EXPECT_EQ(unique, thumbnailLoads) << "each path loaded once across redraws and tab switches";
    EXPECT_EQ(thumbnailLoads.size(), 5);

    // The mark button marks (no annotations here); elsewhere on the tile opens the file.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->markButtonRect(1).center());
    ASSERT_TRUE(settle());
    // The marks hold the position in the grid, the same 1 that was given to markButtonRect().
    EXPECT_TRUE(screen->markedCloseShots().contains(1));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->tileRect(1).center());
    EXPECT_EQ(opened, QStringList{file});
}

// Each pair list takes key focus when shown; arrows and page keys scroll it.
TEST_F(ReviewViewsTest, KeyboardScrolling)
{
    QList<FolderPairGroup> many;
    // Forty cards make the list far taller than the viewport, so neither scroll step is cut short
    // at the end of the range.
    for (int i = 0; i < 40; ++i)
        many << group("V", QStringLiteral("/a%1").arg(i), QStringLiteral("/b%1").arg(i), {pair(i, i + 100, "x.jpg")});
    findings.contentGroups = many;
    openDialog();
    DuplicatePairListView *view = list(ReviewTab::Content);
    EXPECT_EQ(dialog->focusWidget(), view);
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(view->verticalScrollBar()->value(), 60);
    QTest::keyClick(view, Qt::Key_PageDown);
    // A page step is nine tenths of the viewport height, which keeps a strip of the previous page
    // in view. It adds to the 60 pixels of the arrow key.
    EXPECT_EQ(view->verticalScrollBar()->value(), 60 + qRound(0.9 * view->viewport()->height()));
    QTest::keyClick(view, Qt::Key_Home);
    // Home is not among the keys that scroll the list, so the position stays where the page step
    // left it.
    EXPECT_EQ(view->verticalScrollBar()->value(), 60 + qRound(0.9 * view->viewport()->height()));
}

} // namespace
