/*
 * Checks the duplicates review at two levels. The plain tests feed tables of input to the text,
 * size, address and scrolling functions. The fixture tests open a review over prepared findings,
 * make decisions and marks on the screen, and check what the screen, the dialog and the recorded
 * lists show. A choice made through setDecision passes the Photos library check and the look-up
 * for annotations, whereas storeDecision writes at once, which lets tests reach a given state
 * directly. Look-ups run as tasks, so tests wait with settle() or spinUntil before reading their
 * outcome.
 */
#include <QBuffer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTabBar>

#include <functional>

#include <gtest/gtest.h>

#include "core/loopback_endpoint.h"
#include "search/duplicate_review_text.h"
#include "search/duplicates_review_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace corvanta::testing {
QByteArray ReviewScreenTest::jpegOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage::save writes to a device that is already open. A null image writes nothing and gives
    // an empty array.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}
} // namespace corvanta::testing

namespace {

// folderLabel keeps as many trailing pieces as it takes to tell the two folders apart.
TEST(DuplicateReviewText, FolderLabel)
{
    // Four pieces are the least a longer path keeps: the first row's folders already differ there.
    // A fifth is added when it tells them apart, as in x/a/b/c/d, but not when five pieces are the
    // whole path, as with /x/a/b/c/d. If the fifth doesn't help either, the label falls back to
    // four.
    struct Row {
        const char *name;
        QString path;
        QString other;
        QString label;
    } rows[] = {
        {"deeper folders differ at four", "/Volumes/Disco/Foto/2020/Mare", "/Volumes/Disco/Backup/2020/Mare",
            "Disco/Foto/2020/Mare"},
        {"fewer than four pieces", "/Users/utente/Pictures", "/Users/utente/Desktop", "Users/utente/Pictures"},
        {"same last four", "/x/a/b/c/d", "/y/a/b/c/d", "a/b/c/d"},
        {"differs at five", "/r/x/a/b/c/d", "/r/y/a/b/c/d", "x/a/b/c/d"},
        {"differs only above what is tried", "/x/p/a/b/c/d", "/y/p/a/b/c/d", "a/b/c/d"},
        {"backslashes split too", "C:\\Foto\\Mare", "C:\\Foto\\Monti", "C:/Foto/Mare"},
        {"no pieces", "/", "/a", "/"},
        {"equal paths", "/a/b/c/d/e", "/a/b/c/d/e", "b/c/d/e"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(folderLabel(row.path, row.other), row.label);
    }
    // Both separators end a piece, even when mixed in one path. A path of separators alone has no
    // last piece and gives an empty string.
    EXPECT_EQ(lastPathComponent(QStringLiteral("/a/b\\c.jpg")), QStringLiteral("c.jpg"));
    EXPECT_EQ(lastPathComponent(QStringLiteral("//")), QString());
}

TEST(DuplicateReviewText, IsVideoName)
{
    EXPECT_TRUE(isVideoName(QStringLiteral("clip.MOV")));
    EXPECT_FALSE(isVideoName(QStringLiteral("movie")));
    EXPECT_TRUE(isVideoName(QStringLiteral("a.b.mp4")));
    // Without a dot the whole name is taken as the extension: "mp4" matches, while "movie" above
    // doesn't, although it begins like one.
    EXPECT_TRUE(isVideoName(QStringLiteral("mp4")));
    EXPECT_FALSE(isVideoName(QStringLiteral("photo.jpg")));
}

// Sizes round an exact half up; the unit limits belong to the upper unit.
TEST(DuplicateReviewText, Sizes)
{
    // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, so they read "1024
    // KB" although the figure has been rounded up. An exact half goes up, so 2560 bytes are 2.5 KB
    // and read "3 KB", and 1.25 GB reads "1.3 GB". The tile text knows neither bytes nor
    // gigabytes, hence "0 KB" at one end and "1024.0 MB" at the other.
    struct Row {
        qint64 bytes;
        const char *review;
        const char *tile;
    } rows[] = {
        {0, "0 B", "0 KB"},
        {1023, "1023 B", "1 KB"},
        {1024, "1 KB", "1 KB"},
        {2560, "3 KB", "3 KB"},
        {1048575, "1024 KB", "1024 KB"},
        {1048576, "1 MB", "1.0 MB"},
        {1073741824, "1.0 GB", "1024.0 MB"},
        {1342177280, "1.3 GB", "1280.0 MB"},
        {1610612736, "1.5 GB", "1536.0 MB"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(formatSize1024(row.bytes), QString::fromUtf8(row.review));
        EXPECT_EQ(closeShotSizeText(row.bytes), QString::fromUtf8(row.tile));
    }
}

TEST(DuplicateReviewText, TileTimeLine)
{
    // This test has no fixture, so it sets the time zone itself before the first local time is
    // formed.
    qputenv("TZ", "Europe/Rome");
    tzset();
    // A capture time of 0 means none is known: the separator stays, with nothing after it.
    EXPECT_EQ(closeShotInfoLine(2048, 0), QString::fromUtf8("2 KB  ·  "));
    // Built as local time and printed as local time, so the same hour comes back. The day stands
    // before the month: 7 August reads 07/08.
    const qint64 at = QDateTime(QDate(2025, 8, 7), QTime(18, 30, 5)).toMSecsSinceEpoch();
    EXPECT_EQ(closeShotInfoLine(2048, at), QString::fromUtf8("2 KB  ·  07/08  18:30:05"));
}

// A phone's fingerprint goes in as one query component; real ones read as before; the
// run's loopback secret comes last.
TEST(DuplicateReviewText, LoopbackAddresses)
{
    const QString origin = QStringLiteral("http://127.0.0.1:54324");
    // Taken from the running program, since the secret isn't a fixed value a test could spell out.
    const QString key = QStringLiteral("&key=") + loopbackSecret();
    EXPECT_EQ(loopbackThumbnailUrl(origin, QStringLiteral("0123456789abcdef0123")).toString(QUrl::FullyEncoded),
        QStringLiteral("http://127.0.0.1:54324/thumbnail?id=0123456789abcdef0123") + key);
    // Left as it is, the & would begin a second parameter, and the # would begin a fragment that
    // takes the key out of the request. Escaped, the whole text stays the value of id, and the key
    // still follows it.
    const QUrl hostile = loopbackImageUrl(origin, QStringLiteral("a&path=/x#"));
    EXPECT_EQ(hostile.toString(QUrl::FullyEncoded),
        QStringLiteral("http://127.0.0.1:54324/image?id=a%26path%3D%2Fx%23") + key);
    EXPECT_FALSE(hostile.hasFragment());
}

// Arrows move 60, page keys 0.9 of the view, clamped; everything else passes on.
TEST(DuplicateReviewText, ScrollListByKey)
{
    // The values are, in order, whether the list is attached, its position, the lowest and highest
    // position, and the height of the view. A page is 0.9 × 500 = 450, so page down from 100 gives
    // 550, while page up would give -350 and stops at 0. An arrow down from 980 would give 1040
    // and stops at 1000.
    const ListScroll scroll{true, 100, 0, 1000, 500};
    struct Row {
        const char *name;
        QEvent::Type type;
        int key;
        ListScroll scroll;
        // Empty means the key isn't handled here and goes on to whoever is next.
        std::optional<int> to;
    } rows[] = {
        {"arrow down from 0", QEvent::KeyPress, Qt::Key_Down, {true, 0, 0, 1000, 500}, 60},
        {"arrow up", QEvent::KeyPress, Qt::Key_Up, scroll, 40},
        {"page down", QEvent::KeyPress, Qt::Key_PageDown, scroll, 550},
        {"page up clamps at the top", QEvent::KeyPress, Qt::Key_PageUp, scroll, 0},
        {"down clamps at the end", QEvent::KeyPress, Qt::Key_Down, {true, 980, 0, 1000, 500}, 1000},
        {"key up passed on", QEvent::KeyRelease, Qt::Key_Down, scroll, std::nullopt},
        {"other key passed on", QEvent::KeyPress, Qt::Key_A, scroll, std::nullopt},
        {"detached passed on", QEvent::KeyPress, Qt::Key_Down, {false, 0, 0, 1000, 500}, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QKeyEvent event(row.type, row.key, Qt::NoModifier);
        EXPECT_EQ(scrollListByKey(event, row.scroll), row.to);
    }
    // The last argument marks an automatic repeat: a held arrow key keeps scrolling, here from 100
    // to 160.
    const QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true);
    EXPECT_EQ(scrollListByKey(repeat, scroll), 160);
}

// The frame follows the findings: tabs fixed at the start, the title, the trash button.
TEST_F(ReviewScreenTest, TabsTitleAndTrashButton)
{
    struct Row {
        const char *name;
        QList<FolderPairGroup> content;
        QList<FolderPairGroup> same;
        QList<CloseShotPhoto> shots;
        QList<ReviewTab> tabs;
        QString title;
    };
    const FolderPairGroup g = group("V", "/a", "/b", {pair(1, 2, "x.jpg")});
    const FolderPairGroup s = group("V", "/a", "/a", {pair(3, 4, "y.jpg")});
    // The title counts folder pairs, not file pairs: the first row has three groups but a single
    // pair of files, and reads "(3 pairs)". One close shot has nothing to be compared with and
    // gets no tab. The content tab is there even without content groups, and a second tab brings
    // the general title.
    const Row rows[] = {
        {"content only", {g, group("V", "/a", "/c", {}), group("V", "/b", "/c", {})}, {}, {}, {ReviewTab::Content},
            QStringLiteral("Duplicate photos/videos between folders  (3 pairs)")},
        {"one close shot", {g}, {}, {shot(1)}, {ReviewTab::Content},
            QStringLiteral("Duplicate photos/videos between folders  (1 pairs)")},
        {"two close shots", {}, {}, {shot(1), shot(2)}, {ReviewTab::Content, ReviewTab::CloseShots},
            QStringLiteral("Trova Doppioni")},
        {"all three", {g}, {s}, {shot(1), shot(2)}, {ReviewTab::Content, ReviewTab::SameFolder, ReviewTab::CloseShots},
            QStringLiteral("Trova Doppioni")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        findings.contentGroups = row.content;
        findings.sameFolderGroups = row.same;
        findings.closeShots = row.shots;
        DuplicatesReviewDialog &d = openDialog();
        EXPECT_EQ(screen->tabs(), row.tabs);
        EXPECT_EQ(d.windowTitle(), row.title);
        EXPECT_EQ(d.tabBar()->isVisible(), row.tabs.size() >= 2);
        EXPECT_EQ(d.explanation()->text(), DuplicatesReviewScreen::explanationText(ReviewTab::Content));
        // A new dialog: every key reads "both", nothing to trash.
        EXPECT_EQ(screen->countFilesToTrash(), 0);
        EXPECT_FALSE(d.trashButton()->isEnabled());
        EXPECT_EQ(d.trashButton()->text(), QStringLiteral("Operation completed"));
        // The next row needs a new screen, because the tabs of an open one no longer follow the
        // findings.
        dialog.reset();
        screen.reset();
    }

    // Three pairs of 2 MB files in one group. Deleting both sides takes 3 × 2 = 6 files and 6 × 2
    // = 12 MB, while the tab still reads "(1)" because it counts groups.
    findings.contentGroups = {group(
        "V", "/a", "/b", {pair(1, 2, "a", "", 2097152), pair(3, 4, "b", "", 2097152), pair(5, 6, "c", "", 2097152)})};
    findings.sameFolderGroups = {s};
    DuplicatesReviewDialog &d = openDialog();
    EXPECT_EQ(d.tabBar()->tabText(0), QStringLiteral("Cartelle diverse (1)"));
    EXPECT_EQ(d.tabBar()->tabText(1), QStringLiteral("Stessa cartella (1)"));
    screen->setDecision(screen->contentGroups().first(), pairChoice::both);
    // Replaces the choice above and is in effect at once, so the button can be read on the next
    // line without waiting.
    screen->storeDecision(decisionKeyOfGroup(screen->contentGroups().first()), pairChoice::neither);
    EXPECT_EQ(d.trashButton()->text(), QString::fromUtf8("Delete from disk and index  (6 file · 12 MB)"));
    EXPECT_TRUE(d.trashButton()->isEnabled());
    d.tabBar()->setCurrentIndex(1);
    EXPECT_EQ(screen->selectedTabKind(), ReviewTab::SameFolder);
    EXPECT_EQ(d.explanation()->text(), DuplicatesReviewScreen::explanationText(ReviewTab::SameFolder));
    // The trash button starts the removal at once, no question asked.
    d.trashButton()->click();
    // Read straight after the click, without running the event loop: the removal has to start
    // within the click itself.
    EXPECT_EQ(events, QStringList{QStringLiteral("trash")});
}

// Choices that would trash a Photos library file are refused with the 4-s notice; a
// stored value again needs no look-up; the folder to empty presets undecided groups.
TEST_F(ReviewScreenTest, DecisionsAndFolderToEmpty)
{
    const QString library = QStringLiteral("/media/u/Disco/X.photoslibrary/originals");
    // The library folder is side B of the first group. The other four groups share /d/E as side A,
    // which is the folder emptied below.
    findings.contentGroups = {group("V", "/d/A", library, {pair(1, 2, "p.jpg")}),
        group("V", "/d/E", "/d/F", {pair(3, 4, "q.jpg")}), group("V", "/d/E", "/d/G", {pair(5, 6, "r.jpg")}),
        group("V", "/d/E", "/d/H", {pair(7, 8, "s.jpg")}), group("V", "/d/E", "/d/I", {pair(9, 10, "t.jpg")})};
    DuplicatesReviewScreen &s = open();
    int changes = 0;
    QObject counting; // the connection ends with the counter, before the fixture's tear-down
    QObject::connect(&s, &DuplicatesReviewScreen::changed, &counting, [&changes] { ++changes; });
    const FolderPairGroup &lib = s.contentGroups().at(0);

    // Keeping A would trash the copy in the library, so the choice is turned down before any
    // look-up, and no change is announced.
    s.setDecision(lib, pairChoice::a);
    EXPECT_EQ(notices,
        QStringList{QStringLiteral("4000 Files in the Photos library can't be deleted from here: only "
                                   "the Photos app manages them. Delete the other copy.")});
    EXPECT_FALSE(s.decisions().contains(decisionKeyOfGroup(lib)));
    EXPECT_TRUE(lookups.isEmpty());
    EXPECT_EQ(changes, 0);

    // Keeping B trashes the copy outside the library, which is allowed. The look-up runs first, so
    // the decision can be read only after settle().
    s.setDecision(lib, pairChoice::b);
    ASSERT_TRUE(settle());
    EXPECT_EQ(s.decisionFor(decisionKeyOfGroup(lib)), pairChoice::b);
    EXPECT_EQ(lookups, QStringList{QStringLiteral("pair b")});
    s.setDecision(lib, pairChoice::b);
    EXPECT_EQ(lookups.size(), 1) << "the stored value again is stored without a look-up";

    // An undecided group also reads "both", but here it is stored as a choice, and that keeps the
    // preset below from touching this group.
    s.setDecision(s.contentGroups().at(4), pairChoice::both);
    notices.clear();
    changes = 0;
    s.setFolderToEmpty(QStringLiteral("/d/E"));
    // One signal covers the folder and all three presets; a signal for each of them would redraw
    // the dialog over and over.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(s.folderToEmpty(), QStringLiteral("/d/E"));
    // The folder to empty is side A in these groups, so the preset keeps side B.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(s.decisionFor(decisionKeyOfGroup(s.contentGroups().at(i))), pairChoice::b);
    EXPECT_EQ(s.decisionFor(decisionKeyOfGroup(s.contentGroups().at(4))), pairChoice::both);
    EXPECT_EQ(notices,
        QStringList{QString::fromUtf8("3000 Cartella da svuotare impostata: 3 coppie preimpostate su "
                                      "\"mantieni l'altra cartella\".")});

    notices.clear();
    // No group has this folder, yet it is still remembered; just the notice differs.
    s.setFolderToEmpty(QStringLiteral("/d/Z"));
    EXPECT_EQ(notices,
        QStringList{
            QString::fromUtf8("3000 Cartella da svuotare impostata (nessuna coppia ancora visibile la coinvolge).")});
    notices.clear();
    s.setFolderToEmpty(library);
    EXPECT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.first().startsWith(QStringLiteral("4000 Files in the Photos library")));
    // A refused folder leaves the earlier one in place.
    EXPECT_EQ(s.folderToEmpty(), QStringLiteral("/d/Z"));
    s.clearFolderToEmpty();
    EXPECT_FALSE(s.folderToEmpty());
    EXPECT_EQ(s.decisionFor(decisionKeyOfGroup(s.contentGroups().at(1))), pairChoice::b) << "presets stay";
}

// The trash button's count and bytes follow each decision, whether one key is weighed
// at a time or a folder to empty presets many at once; a key shared by two volumes of
// one label counts both groups.
TEST_F(ReviewScreenTest, CountsFollowEveryDecision)
{
    // shared and twin have the same volume label and folders, hence the same key, so one decision
    // covers three pairs of 100, 100 and 50 bytes.
    const FolderPairGroup shared = group("V", "/a", "/b", {pair(1, 2, "p.jpg", {}, 100), pair(3, 4, "q.jpg", {}, 100)});
    const FolderPairGroup twin = group("V", "/a", "/b", {pair(5, 6, "r.jpg", {}, 50)});
    findings.contentGroups = {shared, group("V", "/a", "/c", {pair(7, 8, "s.jpg", {}, 10)}), twin};
    // Ten groups with /e as side A and one byte per file, so that presetting them all adds exactly
    // 10 files and 10 bytes.
    for (int i = 0; i < 10; ++i)
        findings.contentGroups << group(
            "V", "/e", QStringLiteral("/f%1").arg(i), {pair(100 + i, 200 + i, "t.jpg", {}, 1)});
    findings.sameFolderGroups
        = {group("V", "/s", "/s", {pair(11, 12, "u.jpg", {}, 7), pair(13, 14, "u copia.jpg", {}, 9)})};
    DuplicatesReviewScreen &s = open();
    const FolderPairGroup same = findings.sameFolderGroups.first();
    struct Step {
        const char *name;
        std::function<void()> act;
        qint64 count;
        qint64 bytes;
    };
    // The steps build on each other, and their order matters. Keeping A trashes the B copies: 3
    // files, 100 + 100 + 50 = 250 bytes. Deleting both sides doubles that to 6 and 500, and the
    // 9-byte pair makes 7 and 509. Going back to "both" leaves 1 and 9, the ten presets give 11
    // and 19, and the last group's 10 bytes give 12 and 29.
    const Step steps[] = {
        {"keep A of a shared key", [&] { s.storeDecision(decisionKeyOfGroup(shared), pairChoice::a); }, 3, 250},
        {"delete both of it", [&] { s.storeDecision(decisionKeyOfGroup(shared), pairChoice::neither); }, 6, 500},
        {"a same-folder pair", [&] { s.storeDecision(decisionKeyOfPair(same, same.pairs.at(1)), pairChoice::b); }, 7,
            509},
        {"a key no list holds", [&] { s.storeDecision(QStringLiteral("V") + QChar(0) + "/x", pairChoice::a); }, 7, 509},
        {"back to both", [&] { s.storeDecision(decisionKeyOfGroup(shared), pairChoice::both); }, 1, 9},
        {"ten presets at once", [&] { s.setFolderToEmpty(QStringLiteral("/e")); }, 11, 19},
        {"one more after them",
            [&] { s.storeDecision(decisionKeyOfGroup(findings.contentGroups.at(1)), pairChoice::b); }, 12, 29},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // The totals are read right after the step, so they have to be up to date without the
        // event loop running.
        step.act();
        EXPECT_EQ(s.countFilesToTrash(), step.count);
        EXPECT_EQ(s.bytesToTrash(), step.bytes);
    }
}

// Annotated files warn before a choice or mark is stored; closing the review drops it.
TEST_F(ReviewScreenTest, AnnotatedFileWarning)
{
    // The pair and the first close shot both carry the hash "h1" of this row, so its description
    // and tags bring up the warning for either of them.
    addFile(1, QStringLiteral("h1"), QStringLiteral("<b>x</b>.jpg"));
    exec(QStringLiteral("UPDATE files SET description = 'Tramonto' WHERE id = 1"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare'), (1, 'sole')"));
    findings.contentGroups = {group("V", "/a", "/b", {pair(1, 2, "<b>x</b>.jpg", "h1")})};
    // Marks go by position in this list, not by id: 0 is the annotated photo and 2 is the one in
    // the library.
    findings.closeShots = {shot(1), shot(2), shot(3, "/media/u/X.photoslibrary/IMG_3.jpg")};
    DuplicatesReviewDialog &d = openDialog();
    const QString key = decisionKeyOfGroup(screen->contentGroups().first());

    // The look-up runs as a task and the warning opens when it has found the annotations, hence
    // the wait.
    screen->setDecision(screen->contentGroups().first(), pairChoice::a);
    ASSERT_TRUE(spinUntil([this] { return warning() != nullptr; }));
    QDialog *w = warning();
    EXPECT_EQ(w->findChild<QLabel *>(QStringLiteral("annotatedTitle"))->text(), QStringLiteral("Annotated file"));
    EXPECT_EQ(w->findChild<QLabel *>(QStringLiteral("annotatedText"))->text(),
        QStringLiteral("This file has annotations. Check before deleting."));
    QLabel *titleLabel = w->findChild<QLabel *>(QStringLiteral("annotatedTitleLabel"));
    EXPECT_EQ(titleLabel->text(), QStringLiteral("Title:"));
    EXPECT_TRUE(titleLabel->font().bold());
    EXPECT_EQ(w->findChild<QLabel *>(QStringLiteral("annotatedDescriptions"))->text(), QStringLiteral("Tramonto"));
    EXPECT_TRUE(w->findChild<QLabel *>(QStringLiteral("annotatedTagsLabel"))->font().bold());
    QStringList chips;
    for (QLabel *chip : w->findChildren<QLabel *>(QStringLiteral("tagChip"))) {
        // Tags are free text, so the chips must not interpret markup in them.
        EXPECT_EQ(chip->textFormat(), Qt::PlainText);
        chips << chip->text();
    }
    EXPECT_EQ(chips, (QStringList{QStringLiteral("mare"), QStringLiteral("sole")}));
    EXPECT_FALSE(screen->decisions().contains(key)) << "stored only once the warning closes";
    pressWarningOk();
    ASSERT_TRUE(settle());
    EXPECT_EQ(screen->decisionFor(key), pairChoice::a);

    // A close shot likewise, marked after its warning.
    screen->toggleCloseShotMark(0);
    ASSERT_TRUE(spinUntil([this] { return warning() != nullptr; }));
    EXPECT_FALSE(screen->markedCloseShots().contains(0));
    pressWarningOk();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(screen->markedCloseShots().contains(0));
    // Taking a mark away puts no file at risk, so it happens at once and without a warning.
    screen->toggleCloseShotMark(0);
    EXPECT_FALSE(screen->markedCloseShots().contains(0));

    // One inside a Photos library: the notice, no look-up, no mark.
    lookups.clear();
    screen->toggleCloseShotMark(2);
    EXPECT_TRUE(lookups.isEmpty());
    EXPECT_FALSE(screen->markedCloseShots().contains(2));
    EXPECT_TRUE(notices.last().startsWith(QStringLiteral("4000 Files in the Photos library")));

    // Closed while the warning is open: nothing stored.
    screen->setDecision(screen->contentGroups().first(), pairChoice::neither);
    ASSERT_TRUE(spinUntil([this] { return warning() != nullptr; }));
    // The task is still waiting on the warning here. Closing the review has to end that wait, or
    // settle() below would never see the tasks run out.
    closeDialog(d);
    dialog.reset();
    ASSERT_TRUE(settle());
    EXPECT_EQ(screen->decisionFor(key), pairChoice::a);
}

// A removal shows its progress, leaves the buttons inert and applies its result in one change.
TEST_F(ReviewScreenTest, RemovalResultApplied)
{
    findings.contentGroups
        = {group("V", "/a", "/b", {pair(1, 2, "a.jpg")}), group("V", "/a", "/c", {pair(3, 4, "b.jpg")})};
    findings.sameFolderGroups = {group("V", "/s", "/s", {pair(5, 6, "c.jpg"), pair(7, 8, "d.jpg")})};
    // The ids equal the positions, which makes it easy to see below which photos are left.
    findings.closeShots = {shot(0), shot(1), shot(2), shot(3), shot(4)};
    DuplicatesReviewDialog &d = openDialog();
    const FolderPairGroup done = screen->contentGroups().at(0);
    const FolderPairGroup kept = screen->contentGroups().at(1);
    const FolderPairGroup same = screen->sameFolderGroups().at(0);
    // The decisions add up to the total of 8 shown below: one file for each content group, two for
    // each of the two same-folder pairs, and the two marked close shots.
    screen->storeDecision(decisionKeyOfGroup(done), pairChoice::a);
    screen->storeDecision(decisionKeyOfGroup(kept), pairChoice::b);
    for (const DuplicatePair &p : same.pairs)
        screen->storeDecision(decisionKeyOfPair(same, p), pairChoice::neither);
    // Marks directly, without the look-up that toggleCloseShotMark starts.
    screen->markCloseShot(1);
    screen->markCloseShot(3);
    // The tab is chosen before the removal, to see that the review returns to it even after its
    // list has become empty.
    d.tabBar()->setCurrentIndex(1);

    screen->beginRemovalProgress(screen->countFilesToTrash());
    EXPECT_EQ(d.currentView(), nullptr);
    EXPECT_TRUE(d.progressView()->isVisible());
    EXPECT_EQ(d.progressName()->text(), QStringLiteral("Avvio..."));
    EXPECT_EQ(d.progressCount()->text(), QStringLiteral("0 / 8"));
    EXPECT_EQ(d.progressBar()->height(), 8);
    EXPECT_FALSE(d.cancelButton()->isEnabled());
    EXPECT_FALSE(d.trashButton()->isEnabled());
    // A disabled button ignores click(), so onClose must not have been recorded.
    d.cancelButton()->click();
    EXPECT_TRUE(events.isEmpty());
    screen->advanceRemovalDone();
    EXPECT_EQ(d.progressCount()->text(), QStringLiteral("1 / 8"));
    screen->beginRemovalProgress(0);
    // With minimum and maximum both 0, a QProgressBar shows a busy indicator instead of a share.
    EXPECT_EQ(d.progressBar()->maximum(), 0) << "no total runs without a value";

    int changes = 0;
    QObject counting; // the connection ends with the counter
    QObject::connect(screen.get(), &DuplicatesReviewScreen::changed, &counting, [&changes] { ++changes; });
    // Built by hand, as the fixture's trash operation reports nothing. The second content group is
    // left out, which stands for copies that were skipped.
    RemovalResult result;
    result.finishedGroupKeys = {decisionKeyOfGroup(done)};
    for (const DuplicatePair &p : same.pairs)
        result.finishedPairKeys.insert(decisionKeyOfPair(same, p));
    // Positions refer to the list as it was before the removal. Taking 1 and 3 out of 0 to 4
    // leaves 0, 2 and 4; removing 1 first and then position 3 of the shortened list would wrongly
    // drop photo 4.
    result.trashedCloseShotIndices = {1, 3};
    result.summaryLines = {QString::fromUtf8("✓ 3 file nel Cestino"), QString::fromUtf8("⏸ 1 saltati")};
    screen->applyRemovalResult(result);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(screen->contentGroups(), QList<FolderPairGroup>{kept});
    EXPECT_EQ(screen->decisionFor(decisionKeyOfGroup(kept)), pairChoice::b) << "a skipped copy keeps its decision";
    // Of the 8 files, just the one from the skipped group is still waiting, because finished keys
    // and marks have left the count.
    EXPECT_EQ(screen->countFilesToTrash(), 1);
    EXPECT_TRUE(screen->sameFolderGroups().isEmpty());
    // Decisions go together with their finished groups and pairs, so a stale key can't linger and
    // apply to something else.
    EXPECT_EQ(screen->decisions().size(), 1);
    QList<qint64> left;
    for (const CloseShotPhoto &p : screen->closeShots())
        left << p.fileId;
    EXPECT_EQ(left, (QList<qint64>{0, 2, 4}));
    EXPECT_TRUE(screen->markedCloseShots().isEmpty());
    EXPECT_EQ(d.messageLabel()->text(), QString::fromUtf8("✓ 3 file nel Cestino · ⏸ 1 saltati"));
    EXPECT_FALSE(screen->removalRunning());
    // The same tab again, in its empty form; the tab stays.
    EXPECT_EQ(screen->tabs().size(), 3);
    EXPECT_EQ(d.currentView(), d.viewOf(ReviewTab::SameFolder));
    EXPECT_EQ(d.tabBar()->tabText(1), QStringLiteral("Stessa cartella (0)"));
    EXPECT_EQ(d.tabBar()->tabText(2), QStringLiteral("Ravvicinati (3)"));
    EXPECT_TRUE(d.cancelButton()->isEnabled());
    // The same button that did nothing during the removal works again once the result is in.
    d.cancelButton()->click();
    EXPECT_EQ(events, QStringList{QStringLiteral("onClose")});
}

// Escape and the close button do not close the review; Cancel closes it through onClose.
TEST_F(ReviewScreenTest, OnlyCancelCloses)
{
    findings.contentGroups = {group("V", "/a", "/b", {pair(1, 2, "a.jpg")})};
    DuplicatesReviewDialog &d = openDialog();
    // Sent to the dialog itself, so the outcome doesn't depend on which widget has the focus.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&d, &escape);
    d.close();
    EXPECT_TRUE(d.isVisible());
    // The screen keeps its own record of being open, so it is checked apart from the window's
    // visibility.
    EXPECT_TRUE(screen->isShown());
}

} // namespace
