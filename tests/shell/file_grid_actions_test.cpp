/*
 * Tests what users can do with a file in the grid, the unsafe list and the detail panel: tap,
 * select, open, delete and step to a neighbour. Most tests call the shell's functions or click
 * real widgets, then read the result from the controller and from the calls and dialogs that the
 * fixture's fakes recorded. Widgets follow the controller through its changed signal, so a test
 * that shows one connects that signal to sync first. Work begun by a click runs as a task, so
 * those tests poll until its effect appears. The last fixture uses the real deletion code and a
 * catalogue database instead of the recorded deletion calls.
 */
#include <QDesktopServices>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "kit/mount_base_fixture.h"
#include "kit/real_popup.h"
#include "shell/detail_panel.h"
#include "shell/detail_panel_view.h"
#include "shell/file_grid.h"
#include "shell/file_grid_fixture.h"
#include "shell/thumbnail_loader.h"
#include "shell/unsafe_file_row.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Receives the URLs that would otherwise go to the desktop and keeps their local paths in order.
// Qt calls the handler's slot by name, so the class needs Q_OBJECT and, being declared in a .cpp,
// the .moc include at the end.
class UrlOpened final : public QObject {
    Q_OBJECT
public:
    QStringList files;
public slots:
    void open(const QUrl &url) { files << url.toLocalFile(); }
};

// Adds capture of opened files to the grid fixture. A test that opens more than once has to clear
// opened.files between steps if it waits on its content.
class FileActionsTest : public FileGridTest {
protected:
    void SetUp() override
    {
        FileGridTest::SetUp();
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    }
    void TearDown() override
    {
        // The handler is registered for the whole process, so it is removed here before the
        // receiver goes away with the fixture.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        FileGridTest::TearDown();
    }
    // Makes a pin whose id differs from its name, so an expected value shows which of the two the
    // code used. An empty path means that the pin has no shown location.
    static MapPin filePin(const QString &id, const QString &name, const QString &path = QString())
    {
        MapPin p = pin(name);
        p.id = id;
        p.path = path;
        p.copies = 1;
        return p;
    }
    UrlOpened opened;
};

// Builds a row with the column names the unsafe list reads. With onVolume false the row has 0
// copies and no volume copy, which makes it a phone-only file; with true it has 1 copy.
QVariantMap unsafeRow(const QString &hash, const QString &name, qint64 size, bool onVolume)
{
    return {{QStringLiteral("hash"), hash}, {QStringLiteral("name"), name}, {QStringLiteral("size"), size},
        {QStringLiteral("created_at"), qint64(0)}, {QStringLiteral("path"), QString()},
        {QStringLiteral("copies"), qint64(onVolume ? 1 : 0)}, {QStringLiteral("has_vol_copy"), onVolume}};
}

} // namespace

// A tap toggles while files are selected; else a document opens or is reported unavailable, a photo opens the panel.
TEST_F(FileActionsTest, TapDependsOnSelectionAndKind)
{
    HomeController &c = *controller;
    const QString docPath = home.writeFile(QStringLiteral("Docs/a.docx"), "d");
    const MapPin doc = filePin(QStringLiteral("d1"), QStringLiteral("a.docx"), docPath);
    // The name holds markup characters and the file is never written, so the test sees both the
    // unavailable message and the name passed on unchanged in it.
    const MapPin gone
        = filePin(QStringLiteral("d2"), QStringLiteral("<b>x</b>.docx"), home.path() + QStringLiteral("/gone.docx"));
    const MapPin photo = filePin(QStringLiteral("p1"), QStringLiteral("p.jpg"), home.path() + QStringLiteral("/p.jpg"));

    // With "other" selected, the first tap adds d1 and the second takes it out again. Neither
    // opens the document, although its file exists.
    c.setFileSelection({QStringLiteral("other")});
    runTask(onFileTileTap(c, doc));
    EXPECT_EQ(c.selectedFileIds(), QSet<QString>({QStringLiteral("other"), QStringLiteral("d1")}));
    runTask(onFileTileTap(c, doc));
    EXPECT_EQ(c.selectedFileIds(), QSet<QString>{QStringLiteral("other")});
    EXPECT_TRUE(opened.files.isEmpty());
    clearFileSelection(c);

    runTask(onFileTileTap(c, doc));
    EXPECT_EQ(opened.files, QStringList{docPath});
    runTask(onFileTileTap(c, gone));
    EXPECT_EQ(infos,
        QStringList{QStringLiteral("File unavailable | <b>x</b>.docx\n\nThe file is not reachable. It may be on a "
                                   "disconnected external drive.")});
    EXPECT_FALSE(c.map().selectedPin());

    // Moves the clock on so that the opening time has to be a fresh reading and not one left from
    // the taps above.
    clock.advance(1234);
    runTask(onFileTileTap(c, photo));
    ASSERT_TRUE(c.map().selectedPin());
    EXPECT_EQ(c.map().selectedPin()->id, QStringLiteral("p1"));
    EXPECT_EQ(c.map().detailOpenedAt(), clock.monotonicMs());
    EXPECT_EQ(c.gridScrollOffset(), 0.0);
}

// The selection bar's close and delete reach the shell's clear and the deletion work.
TEST_F(FileActionsTest, SelectionBarReachesClearAndDelete)
{
    HomeController &c = *controller;
    c.map().setFilteredPins(
        {filePin(QStringLiteral("a"), QStringLiteral("a.jpg")), filePin(QStringLiteral("b"), QStringLiteral("b.jpg"))});
    // The layout gets the real HomeCommands here, so the click on the bar travels through them to
    // the recorded deletion call.
    auto realCommands = std::make_shared<HomeCommands>(c);
    HomeLayout l(c, realCommands);
    l.resize(1400, 900);
    QObject::connect(&c, &HomeController::changed, &l, &HomeLayout::sync);
    l.show();
    toggleFileSelection(c, QStringLiteral("a"));
    toggleFileSelection(c, QStringLiteral("b"));
    ASSERT_FALSE(l.selectionText().isEmpty());
    auto *bar = l.findChild<QWidget *>(QStringLiteral("selectionBar"));
    ASSERT_TRUE(bar);
    // The buttons are told apart only by position: the first closes the selection and the last
    // deletes. Adding or reordering buttons in the bar breaks this test.
    const QList<QToolButton *> buttons = bar->findChildren<QToolButton *>();
    ASSERT_EQ(buttons.size(), 2);
    QTest::mouseClick(buttons.last(), Qt::LeftButton);
    // The click only starts the deletion task, so the call is awaited. The 2 in the recorded text
    // is the number of selected files, a and b.
    ASSERT_TRUE(spinUntil([&] { return !safetyCalls.isEmpty(); }));
    EXPECT_EQ(safetyCalls, QStringList{QStringLiteral("deleteSelectedFiles 2")});
    QTest::mouseClick(buttons.first(), Qt::LeftButton);
    EXPECT_TRUE(c.selectedFileIds().isEmpty());
}

// Unsafe sizes round halves up in units of 1024; on the real list a phone-only row's button removes the record at
// once, and a click elsewhere on a row opens its detail.
TEST_F(FileActionsTest, UnsafeRowsSizesAndPhoneOnlyRemove)
{
    // Both limits are exclusive: 1024 bytes still read as bytes and 1025 become 1 KB, while
    // 1048576 bytes stay 1024 KB and one byte more gives 1.0 MB. 2560 / 1024 is 2.5, which rounds
    // up to 3 KB. Only the MB form has a decimal.
    const struct {
        const char *name;
        qint64 bytes;
        const char *text;
    } rows[] = {{"1,024", 1024, "1024 B"}, {"1,025", 1025, "1 KB"}, {"2,560", 2560, "3 KB"},
        {"1,048,576", 1048576, "1024 KB"}, {"1,048,577", 1048577, "1.0 MB"}, {"0", 0, "0 B"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unsafeSizeText(row.bytes), QString::fromLatin1(row.text));
    }
    HomeController &c = *controller;
    c.map().setUnsafeFiles({unsafeRow(QStringLiteral("h1"), QStringLiteral("phone.jpg"), 2560, false),
        unsafeRow(QStringLiteral("h2"), QStringLiteral("pc.jpg"), 10, true)});
    const UnsafeRowFacts phoneOnly = unsafeRowFacts(c.map().unsafeFiles().at(0), 0);
    EXPECT_EQ(phoneOnly.stateText, QStringLiteral("solo dispositivo"));
    EXPECT_EQ(phoneOnly.sizeText, QStringLiteral("3 KB"));
    EXPECT_EQ(phoneOnly.tooltip, QStringLiteral("(solo dispositivo — non ancora sincronizzato sul PC)"));

    ThumbnailLoader loader;
    UnsafeFilesList list(c, loader);
    list.resize(600, 300);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    ASSERT_EQ(list.rows().size(), 2);
    // Row 1 has a copy on a volume, so it offers no remove button and its rectangle is empty. Row
    // 0 is phone-only and has one.
    EXPECT_TRUE(list.removeButtonRect(1).isEmpty());
    const QRect remove = list.removeButtonRect(0);
    ASSERT_FALSE(remove.isEmpty());
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, remove.center());
    ASSERT_TRUE(spinUntil([&] { return !safetyCalls.isEmpty(); }));
    EXPECT_EQ(safetyCalls, QStringList{QStringLiteral("removeFromCatalogue h1")});
    // The click on the button must not count as a tap on the row as well, or the panel would open
    // for a record being removed.
    EXPECT_FALSE(c.map().selectedPin());

    // A row's tap opens the panel walking the unsafe files.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, list.rowRect(1).center());
    ASSERT_TRUE(c.map().selectedPin());
    EXPECT_EQ(c.map().selectedPin()->id, QStringLiteral("h2"));
    // The tap also stores the list to walk. It holds both unsafe files, and h2 is the second, so
    // the panel has a previous entry even though filteredPins was not set.
    ASSERT_TRUE(c.map().unsafeListItem());
    EXPECT_EQ(c.map().unsafeListItem()->size(), 2);
    EXPECT_TRUE(buildDetailPanel(c, *c.map().selectedPin()).hasPrevious);
}

// "open" with the shown path gone opens the backup disk's copy before the computer disk's.
TEST_F(FileActionsTest, OpenFallsBackToTheBackupCopyFirst)
{
    HomeController &c = *controller;
    const FixtureMountBase mounts(home.path() + QStringLiteral("/mnt/"));
    const QString backupRoot = home.makeDir(QStringLiteral("mnt/Backup"));
    const QString diskRoot = home.makeDir(QStringLiteral("mnt/Disk"));
    home.writeFile(QStringLiteral("mnt/Backup/Foto/a.jpg"), "a");
    home.writeFile(QStringLiteral("mnt/Disk/Foto/a.jpg"), "a");
    // The mounted roots differ from the root_path values '/x' and '/y' inserted below, so a path
    // under home can come only from the mount table joined with the copy's relative path.
    c.volumes().mountVolume(1, diskRoot);
    c.volumes().mountVolume(2, backupRoot);
    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, is_backup) VALUES (1, 'Disk', '/x', 0), (2, 'Backup', '/y', 1)"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'ha', 'a.jpg', 1, 0)"));
    // Both copies exist on disk and the computer disk's row comes first with the lower volume id.
    // Taking the first row found would therefore open the wrong one; only is_backup favours volume
    // 2.
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'd', "
                        "'Foto/a.jpg', 1, 1), (1, 'b', 'Foto/a.jpg', 0, 2)"));
    // The shown path lies in a folder that does not exist, which forces the search for another
    // copy.
    const MapPin pin
        = filePin(QStringLiteral("ha"), QStringLiteral("a.jpg"), home.path() + QStringLiteral("/gone/a.jpg"));
    menuChoice = QStringLiteral("open");
    runTask(showFileContextMenu(c, pin, QPoint(1, 1), false, false));
    // The fixture noted the map's state while the menu was open. Both halves matter: hidden during
    // the menu, shown again after it.
    EXPECT_TRUE(hiddenDuringMenu);
    EXPECT_FALSE(c.map().hideMapWebView());
    EXPECT_EQ(opened.files, QStringList{backupRoot + QStringLiteral("/Foto/a.jpg")});
    ASSERT_EQ(menuEntries.size(), 5);
    EXPECT_EQ(menuEntries.at(0).label, QStringLiteral("Select"));
    EXPECT_EQ(menuEntries.at(4).label, QStringLiteral("Remove from Corvanta"));
}

// Every outcome of the menu, a throwing batch delete included, leaves the map shown; "delete" with a selection hands
// all three over.
TEST_F(FileActionsTest, MenuOutcomesLeaveTheMapShown)
{
    HomeController &c = *controller;
    const MapPin pin = filePin(QStringLiteral("c"), QStringLiteral("c.jpg"));
    // A choice of nullopt stands for a menu closed without picking an entry. The last two rows
    // pick the same entry and differ only in whether the deletion throws.
    const struct {
        const char *name;
        std::optional<QString> choice;
        bool throws;
    } rows[] = {{"dismissed", std::nullopt, false}, {"select", QStringLiteral("select"), false},
        {"geotag", QStringLiteral("geotag"), false}, {"delete with selection", QStringLiteral("delete"), false},
        {"delete that throws", QStringLiteral("delete"), true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        safetyCalls.clear();
        // Set again for each row because the menu's actions can change the selection. The clicked
        // file c is not part of it, so deleting covers a, b and c, the 3 expected below.
        c.setFileSelection({QStringLiteral("a"), QStringLiteral("b")});
        menuChoice = row.choice;
        throwOnDelete = row.throws;
        // An exception from the deletion comes out through runTask. It is caught so that the map
        // can be checked after a failure too, and the catch block accepts it only in the row that
        // asks for one.
        try {
            runTask(showFileContextMenu(c, pin, QPoint(1, 1), false, false));
        } catch (const std::exception &) {
            EXPECT_TRUE(row.throws);
        }
        EXPECT_FALSE(c.map().hideMapWebView());
        if (row.choice == QStringLiteral("delete")) {
            EXPECT_EQ(safetyCalls, QStringList{QStringLiteral("deleteSelectedFiles 3")});
        }
    }
    // Deleting with a selection does not go through the single-file dialog, which offers the
    // choice between PC only and everywhere.
    EXPECT_TRUE(deleteDialogs.isEmpty());
}

// The real menu on a real tile, answered by keys as a user does: each entry reaches its
// action and the map comes back; Escape does nothing. The "file unavailable" box answered
// by a click ends its tap.
TEST_F(FileActionsTest, RealMenuOnATileReachesEachAction)
{
    HomeController &c = *controller;
    // Replaces the fixture's canned menu and info answers with the real widgets. The delete dialog
    // keeps its canned answer, set through deleteAnswer further down.
    setFileMenuPresenter(realMenuPresenter());
    setInfoDialogPresenter(realInfoPresenter());
    const QString photoPath = home.writeFile(QStringLiteral("Pictures/p.jpg"), "p");
    MapPin photo = filePin(QStringLiteral("p1"), QStringLiteral("p.jpg"), photoPath);
    c.map().setFilteredPins({photo});
    ThumbnailLoader loader;
    QWidget window;
    window.resize(600, 400);
    auto *grid = new FileGridView(c, loader, &window);
    QObject::connect(&c, &HomeController::changed, grid, &FileGridView::sync);
    grid->resize(600, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(grid->pins().size(), 1);
    const QPoint tile = grid->tileRect(0).center();
    ASSERT_EQ(grid->indexAt(tile).row(), 0);

    // Right-clicks the tile, answers the real menu and waits until `done` holds.
    const auto choose = [&](const QString &entry, const std::function<bool()> &done) {
        // The answer is armed before the click, so it is waiting when the menu opens. An empty
        // entry stands for Escape: the menu is shown but counts as not answered.
        const std::shared_ptr<PopupAnswer> answer = answerNextMenu(entry);
        QTest::mouseClick(grid->viewport(), Qt::RightButton, Qt::NoModifier, tile);
        EXPECT_TRUE(spinUntil([&] { return answer->shown; }));
        EXPECT_EQ(answer->answered, !entry.isEmpty());
        EXPECT_TRUE(spinUntil(done));
        // Waited for separately because the action's effect can appear before the menu's task has
        // ended. Starting the next menu earlier could overlap with the one still closing.
        EXPECT_TRUE(spinUntil([&] { return !c.map().hideMapWebView(); }));
        return answer->entries;
    };

    const QStringList entries = choose(QStringLiteral("Select"), [&] { return c.hasSelection(); });
    EXPECT_EQ(entries.size(), 5);
    EXPECT_EQ(c.selectedFileIds(), QSet<QString>{QStringLiteral("p1")});
    // The tile is the same, but its file is now selected, so the entry that read "Select" reads
    // "Deselect".
    choose(QStringLiteral("Deselect"), [&] { return !c.hasSelection(); });

    // Part of a label is enough to pick an entry: "Remove from" below finds "Remove from
    // Corvanta".
    choose(QStringLiteral("Open with"), [&] { return opened.files == QStringList{photoPath}; });
    // Without this the next wait would end at once on the photo opened here.
    opened.files.clear();
    choose(QStringLiteral("Show in"), [&] { return !opened.files.isEmpty(); });
    // What gets opened is a leading part of the photo's path, such as the folder that holds it.
    EXPECT_TRUE(photoPath.startsWith(opened.files.value(0)));

    choose(QStringLiteral("Fix location"), [&] { return c.map().geotagActive(); });
    // Choosing the entry leaves the geotag mode on, so it is ended before the next menu.
    c.map().cancelGeotag();

    deleteAnswer = DeleteScope::pc;
    choose(QStringLiteral("Remove from"), [&] { return !safetyCalls.isEmpty(); });
    EXPECT_EQ(safetyCalls, QStringList{QStringLiteral("deleteOneFile p1 pc")});

    // The deletion took the pin off the lists: the tile comes back for the last right-click.
    c.map().setFilteredPins({photo});
    ASSERT_TRUE(spinUntil([&] { return grid->pins().size() == 1; }));
    safetyCalls.clear();
    opened.files.clear();
    // Escape: once the map is back the menu's task has ended, and it did nothing.
    choose(QString(), [] { return true; });
    EXPECT_TRUE(safetyCalls.isEmpty());
    EXPECT_TRUE(opened.files.isEmpty());
    EXPECT_FALSE(c.hasSelection());

    const MapPin gone
        = filePin(QStringLiteral("d2"), QStringLiteral("x.docx"), home.path() + QStringLiteral("/gone.docx"));
    // The dialog is found by its object name and answered through its OK button. As with the
    // menus, the answer is armed before the tap that opens the box.
    const std::shared_ptr<PopupAnswer> ok = answerNextDialog(QStringLiteral("OK"), QStringLiteral("fileInfoDialog"));
    bool tapped = false;
    // Run detached because the tap's task stays suspended until the box is answered, and the test
    // has to keep events moving meanwhile. tapped turns true only once that task has finished.
    runDetached(&c, onFileTileTap(c, gone), [&] { tapped = true; });
    EXPECT_TRUE(spinUntil([&] { return tapped; }));
    EXPECT_TRUE(ok->answered);
}

// Single delete: the scope reaches the deletion work, then the pins leave both lists; no answer, or a throw, changes
// nothing.
TEST_F(FileActionsTest, SingleDeleteRemovesPinsOnlyAfterTheDeletion)
{
    HomeController &c = *controller;
    const MapPin target = filePin(QStringLiteral("t"), QStringLiteral("<b>t</b>.jpg"));
    const MapPin keep = filePin(QStringLiteral("k"), QStringLiteral("k.jpg"));
    // A scope of nullopt is a cancelled dialog, a null call means that no deletion may be
    // recorded, and removed says whether the pin leaves both lists. The "throws" row expects the
    // call but keeps the pins: they go only after the deletion has succeeded.
    const struct {
        const char *name;
        std::optional<DeleteScope> scope;
        bool throws;
        const char *call;
        bool removed;
    } rows[] = {{"cancel", std::nullopt, false, nullptr, false},
        {"throws", DeleteScope::pc, true, "deleteOneFile t pc", false},
        {"pc", DeleteScope::pc, false, "deleteOneFile t pc", true},
        {"all", DeleteScope::all, false, "deleteOneFile t all", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Refilled for each row, since a successful deletion shortens both lists. The target is
        // first in one and last in the other, so it has to be found by its id and not by a shared
        // position.
        c.map().setGpsPins({target, keep});
        c.map().setFilteredPins({keep, target});
        safetyCalls.clear();
        deleteDialogs.clear();
        deleteAnswer = row.scope;
        throwOnDelete = row.throws;
        menuChoice = QStringLiteral("delete");
        try {
            runTask(showFileContextMenu(c, target, QPoint(1, 1), false, false));
        } catch (const std::exception &) {
            EXPECT_TRUE(row.throws);
        }
        EXPECT_TRUE(hiddenDuringDialog);
        EXPECT_FALSE(c.map().hideMapWebView());
        EXPECT_EQ(deleteDialogs,
            QStringList{QStringLiteral("Delete file | Delete \"<b>t</b>.jpg\"?\n\nPC only: removes all physical files "
                                       "from the disks.\nEverywhere: same + removes from phone on next sync.")});
        EXPECT_EQ(safetyCalls, row.call ? QStringList{QString::fromLatin1(row.call)} : QStringList());
        EXPECT_EQ(c.map().gpsPins().size(), row.removed ? 1 : 2);
        EXPECT_EQ(c.map().filteredPins().size(), row.removed ? 1 : 2);
    }
}

namespace {

// Builds pins from ids alone: "a" gets the name "a.jpg". They have no path, which is enough for
// walking a list.
QList<MapPin> pinsNamed(std::initializer_list<const char *> ids, const QString &kind = QStringLiteral("photo"))
{
    QList<MapPin> out;
    for (const char *id : ids) {
        MapPin p;
        p.id = QString::fromLatin1(id);
        p.name = p.id + QStringLiteral(".jpg");
        p.mediaKind = kind;
        out << p;
    }
    return out;
}

} // namespace

// Previous and next walk the unsafe list, else filteredPins, else the recent files; no wrap-around, no filter.
TEST_F(FileActionsTest, DetailNavigationTable)
{
    HomeController &c = *controller;
    const QList<MapPin> filtered = pinsNamed({"a", "v", "b"});
    QList<MapPin> mixed = filtered;
    // Changes only the copy in mixed, whose middle entry "v" becomes a video between two photos;
    // filtered keeps three photos.
    mixed[1].mediaKind = QStringLiteral("video");
    const QList<MapPin> recent = pinsNamed({"r1", "b", "r2"});
    // A null previous or next means that the panel must offer no step that way. The two lists
    // share "b" on purpose: filteredPins a, v, b gives it previous v and no next, while the recent
    // files r1, b, r2 would give r1 and r2.
    const struct {
        const char *name;
        QList<MapPin> filtered;
        QList<MapPin> recent;
        const char *shown;
        const char *previous;
        const char *next;
    } rows[] = {
        {"one entry", pinsNamed({"only"}), {}, "only", nullptr, nullptr},
        {"first", filtered, {}, "a", nullptr, "v"},
        {"last", filtered, {}, "b", "v", nullptr},
        {"in neither list", filtered, recent, "zz", nullptr, nullptr},
        {"video filter still walks pictures", mixed, {}, "v", "a", "b"},
        {"in both lists walks filteredPins", filtered, recent, "b", "v", nullptr},
        {"only in recent files", filtered, recent, "r1", nullptr, "b"},
    };
    // The filter stays on for the whole table, yet each expected neighbour comes from the
    // unfiltered order, as when "v" steps to the photos "a" and "b".
    c.search().setMediaTypeFilter(1);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        c.map().setFilteredPins(row.filtered);
        c.map().setRecentFiles(row.recent);
        // Only the id is set, so the place in a list has to be found by id.
        MapPin shown;
        shown.id = QString::fromLatin1(row.shown);
        const DetailPanel panel = buildDetailPanel(c, shown);
        EXPECT_EQ(panel.hasPrevious, row.previous != nullptr);
        EXPECT_EQ(panel.hasNext, row.next != nullptr);
        EXPECT_EQ(bool(panel.onPrevious), row.previous != nullptr);
        if (row.previous) {
            panel.onPrevious();
            EXPECT_EQ(c.map().selectedPin()->id, QString::fromLatin1(row.previous));
        }
        // The same panel is used after onPrevious has already changed the selected pin. Its steps
        // stay bound to the file it was built for: built for "v", it selects "a" and then "b", not
        // "v" again.
        if (row.next) {
            panel.onNext();
            EXPECT_EQ(c.map().selectedPin()->id, QString::fromLatin1(row.next));
        }
    }
}

// Closing the panel brings a grid scrolled to 1,500 px back there after the frame; from 0 it is left alone.
TEST_F(FileActionsTest, ClosingRestoresTheGridOffset)
{
    HomeController &c = *controller;
    QList<MapPin> many;
    // Enough tiles for a 450 by 200 view to scroll as far as 1500; with too few, the assertion on
    // the offset below would stop the test.
    for (int i = 0; i < 90; ++i)
        many << filePin(QStringLiteral("f%1").arg(i), QStringLiteral("f%1.jpg").arg(i));
    c.map().setFilteredPins(many);
    ThumbnailLoader loader;
    FileGridView grid(c, loader);
    QObject::connect(&c, &HomeController::changed, &grid, &FileGridView::sync);
    grid.resize(450, 200);
    grid.show();
    // Lets the shown grid lay out its tiles first, because a scroll position is limited to the
    // range known at that moment.
    QCoreApplication::processEvents();
    grid.scrollToOffset(1500);
    ASSERT_EQ(grid.scrollOffset(), 1500);
    runTask(onFileTileTap(c, c.map().filteredPins().at(20)));
    EXPECT_EQ(c.gridScrollOffset(), 1500);
    // Moves the grid away from the remembered offset, so that a return to 1500 can only come from
    // closing the panel.
    grid.scrollToOffset(0);
    closeDetailPanel(c);
    EXPECT_FALSE(c.map().selectedPin());
    EXPECT_EQ(c.volumes().lastScanEndedAt(), clock.monotonicMs());
    ASSERT_TRUE(spinUntil([&] { return grid.scrollOffset() == 1500; }));

    runTask(onFileTileTap(c, c.map().filteredPins().at(0)));
    // Overwrites the offset stored by the tap. With 0 remembered, closing must not scroll at all:
    // the grid stays at 300 and does not jump to the top.
    c.setGridScrollOffset(0);
    grid.scrollToOffset(300);
    closeDetailPanel(c);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid.scrollOffset(), 300);
}

// The panel's delete reaches the deletion work and the panel stays; Escape during a backup closes it and stops the
// backup.
TEST_F(FileActionsTest, PanelDeleteAndEscape)
{
    HomeController &c = *controller;
    c.map().setFilteredPins(pinsNamed({"a", "b"}));
    DetailPanelView view(c);
    QObject::connect(&c, &HomeController::changed, &view, &DetailPanelView::sync);
    view.show();
    // The file comes from filteredPins, so the panel has a list to walk: "a" first with "b" after
    // it.
    showFileInPanel(c, c.map().filteredPins().at(0));
    ASSERT_TRUE(view.panel());
    view.findChild<QToolButton *>(QStringLiteral("delete"))->click();
    ASSERT_TRUE(spinUntil([&] { return !safetyCalls.isEmpty(); }));
    EXPECT_EQ(safetyCalls, QStringList{QStringLiteral("deleteBrowserFile a a.jpg")});
    EXPECT_TRUE(c.map().selectedPin());

    // The first press moves from "a" to "b". The second finds nothing after "b" and leaves the
    // selection there.
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(c.map().selectedPin()->id, QStringLiteral("b"));
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(c.map().selectedPin()->id, QStringLiteral("b"));

    c.safety().setBackupRunning(true);
    view.activateWindow();
    view.setFocus();
    // Sent to the native window and not to the widget, so the key takes Qt's usual way to the
    // focused widget; that is why the view is activated and focused first. This single press has
    // to do both things checked below.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view.windowHandle(), &press);
    EXPECT_FALSE(c.map().selectedPin());
    EXPECT_TRUE(c.safety().backupCancelRequested());
}

namespace {

// The grid over the real deletion work and a real catalogue.
class RealDeletionTest : public HomeScreenTest {
protected:
    void SetUp() override
    {
        HomeScreenTest::SetUp();
        HomeController &c = makeStarted();
        // Marks startup as finished by hand, without waiting for the startup work itself.
        c.setStartupCompleteForTesting(true);
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        // Both presenters answer at once without showing anything: the menu picks "delete" and the
        // dialog "everywhere". The ones they replace are kept for TearDown, since the presenters
        // outlive a single test.
        m_menu = setFileMenuPresenter(
            [](QObject *, QPoint, QList<FileMenuEntry>) { return answerWith(QStringLiteral("delete")); });
        m_delete = setDeleteDialogPresenter([](QObject *, QString, QString) { return answerScope(DeleteScope::all); });
    }
    void TearDown() override
    {
        setFileMenuPresenter(m_menu);
        setDeleteDialogPresenter(m_delete);
        runTask(closeCatalogueDatabase(*db));
        HomeScreenTest::TearDown();
    }
    // The query has to name its result column n. With no row at all the answer is -1, which cannot
    // be mistaken for a count of 0.
    qint64 count(const QString &sql)
    {
        const std::vector<ResultRow> rows = runTask(selectRows(customSelect(*db, sql)));
        return rows.empty() ? -1 : readColumn<qint64>(rows.front(), u"n");
    }
    std::shared_ptr<CatalogueDatabase> db;

private:
    FileMenuPresenter m_menu;
    DeleteDialogPresenter m_delete;
};

} // namespace

// "Everywhere" from the menu writes one pending deletion; deleting the same file again writes none.
TEST_F(RealDeletionTest, EverywhereWritesOnePendingRow)
{
    HomeController &c = *controller;
    // Only the file's row is inserted, with no copies, so the deletion has no physical file to
    // remove and the test is about the records.
    runTask(executeSql(
        *db, QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'hx', 'x.jpg', 1, 0)")));
    MapPin pin = HomeScreenTest::pin(QStringLiteral("x.jpg"));
    pin.id = QStringLiteral("hx");
    // The second pass puts the pin back although the first has already removed the file's row, as
    // if a list still showed it. The pin must leave both lists again and the map must return, with
    // no further pending row.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        c.map().setGpsPins({pin});
        c.map().setFilteredPins({pin});
        runTask(showFileContextMenu(c, pin, QPoint(1, 1), false, false));
        EXPECT_TRUE(c.map().gpsPins().isEmpty());
        EXPECT_TRUE(c.map().filteredPins().isEmpty());
        EXPECT_FALSE(c.map().hideMapWebView());
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM pending_deletions WHERE hash = 'hx'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 0);
}

#include "file_grid_actions_test.moc"
