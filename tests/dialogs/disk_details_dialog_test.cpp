/*
 * Drives the volume manager dialog and its edit window through their buttons, and checks what is
 * shown, what lands in the catalogue tables and which callbacks fire. Each test gets its own
 * database object and a config whose callbacks only note their names in a shared list. Volumes are
 * inserted before the dialog is opened, because it shows what its load has read. Editing is a task
 * that stays pending while its window is open: a test starts it, works the window's fields and
 * buttons, then runs the task to its end before looking at the tables.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "core/completer.h"
#include "core/detached.h"
#include "dialogs/disk_details_dialog.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using corvanta::testing::runTask;
using corvanta::testing::spinUntil;

namespace {

class DiskDetailsDialogTest : public corvanta::testing::TempHomeTest {
protected:
    // Builds the database and the config but no dialog, so a test can first fill the tables.
    void SetUp() override
    {
        database = std::make_shared<CatalogueDatabase>();
        // Added at start-up; the edit window reads it.
        runTask(addOrphanBackupOnlyColumn(*database));
        config.catalogueDatabase = database;
        // Reads the field at each call, so a test could switch it after the dialog has been built.
        config.isBackupRunning = [this] { return backupRunning; };
        // The body has nothing to wait for, so the call is noted as soon as the task starts. The
        // volume comes by value and lives in the coroutine's own frame.
        config.onRescanVolume = [this](Volume v) -> QCoro::Task<> {
            calls << QStringLiteral("rescan %1").arg(v.id);
            co_return;
        };
        config.onAddFolder = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("add folder");
            co_return;
        };
        config.onRescueOrphans = [this](qint64 id) -> QCoro::Task<> {
            calls << QStringLiteral("rescue %1").arg(id);
            co_return;
        };
    }
    void TearDown() override
    {
        // The dialog goes first, then the events its end has left behind, and only then is the
        // database closed, so that nothing of the dialog still works on a closed catalogue.
        dialog.reset();
        QCoreApplication::processEvents();
        runTask(closeCatalogueDatabase(*database));
    }

    // The label doubles as the serial number, so volumes with different labels differ in both. The
    // highest id is that of the row just inserted, since nothing else adds volumes in between.
    qint64 addVolume(const QString &label, bool ignored = false, const QString &scanFrom = QStringLiteral("/"))
    {
        runTask(executeSql(*database,
            QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, ignored) "
                           "VALUES (?, 0, '/', ?, ?, ?)"),
            {label, label, scanFrom, ignored}));
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*database, QStringLiteral("SELECT MAX(id) AS id FROM volumes")))),
            QStringLiteral("id"));
    }
    // Gives the first column of each row as text, so a stored number 1 is compared with "1".
    QStringList column(const QString &sql)
    {
        QStringList out;
        for (const ResultRow &row : runTask(selectRows(customSelect(*database, sql))))
            out << row.values().front().displayText();
        return out;
    }
    // The manager shown and loaded.
    void open()
    {
        // A test may open the manager more than once; the assignment destroys the earlier dialog.
        dialog = std::make_unique<DiskDetailsDialog>(config, nullptr);
        dialog->show();
        QCoro::Task<> loading = dialog->loadVolumeStats();
        runTask(std::move(loading));
    }
    template<typename W>
    W *child(const QString &name, QWidget *root = nullptr) const
    {
        // The search goes through all levels below the root and gives null when the name is not
        // there, which the tests also use to check that a widget is absent. Without a root it
        // starts at the fixture's dialog, which must then exist.
        return (root ? root : static_cast<QWidget *>(dialog.get()))->findChild<W *>(name);
    }
    // Opens the edit window of a volume; the returned task ends when the window's answer
    // has been applied.
    QCoro::Task<> startEdit(qint64 id)
    {
        // The volume is taken from the loaded rows, so the manager must have been opened first; an
        // unknown id would leave a default volume.
        Volume volume;
        for (const Volume &v : dialog->stats().volumeRows)
            if (v.id == id)
                volume = v;
        QCoro::Task<> editing = dialog->editVolume(volume);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The task is handed back still pending, and the caller has to close the
        // window before waiting for it.
        EXPECT_TRUE(spinUntil([this] { return dialog->editWindow() && dialog->editWindow()->isVisible(); }));
        return editing;
    }

    std::shared_ptr<CatalogueDatabase> database;
    DiskDetailsConfig config;
    bool backupRunning = false;
    // Callback names in the order they fired, over the whole test.
    QStringList calls;
    // Declared last, so it is destroyed before the config and the database it works with.
    std::unique_ptr<DiskDetailsDialog> dialog;
};

} // namespace

// An empty catalogue says so, without a histogram line.
TEST_F(DiskDetailsDialogTest, NoVolumes)
{
    open();
    EXPECT_FALSE(dialog->loading());
    ASSERT_TRUE(child<QLabel>(QStringLiteral("noVolumes")));
    EXPECT_EQ(child<QLabel>(QStringLiteral("noVolumes"))->text(), currentTexts().noVolumesInDatabaseText());
    EXPECT_FALSE(child<QWidget>(QStringLiteral("histogram")));
}

// Ignored volumes come last and have no scan button; the scan button closes the manager
// before it rescans; "Add folder" closes it before it adds.
TEST_F(DiskDetailsDialogTest, RowsAndTheirButtons)
{
    // "Alpha" is both first by name and first inserted, so only its ignored flag can put it at
    // index 1.
    const qint64 ignored = addVolume(QStringLiteral("Alpha"), true);
    const qint64 kept = addVolume(QStringLiteral("zeta"));
    open();
    ASSERT_EQ(dialog->stats().volumeRows.size(), 2u);
    EXPECT_EQ(dialog->stats().volumeRows[1].id, ignored);
    QWidget *ignoredRow = child<QWidget>(QStringLiteral("volumeRow_%1").arg(ignored));
    QWidget *keptRow = child<QWidget>(QStringLiteral("volumeRow_%1").arg(kept));
    ASSERT_TRUE(ignoredRow && keptRow);
    EXPECT_FALSE(child<QToolButton>(QStringLiteral("scanVolume"), ignoredRow));
    EXPECT_TRUE(child<QLabel>(QStringLiteral("ignoredBadge"), ignoredRow));
    child<QToolButton>(QStringLiteral("scanVolume"), keptRow)->click();
    // The manager must be hidden as soon as the click returns, while the callback is given time on
    // the event loop.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(spinUntil([this] { return calls.size() == 1; }));
    EXPECT_EQ(calls, QStringList{QStringLiteral("rescan %1").arg(kept)});

    // The list still holds the rescan, so the second callback brings it to two.
    open();
    child<QPushButton>(QStringLiteral("addFolder"))->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(spinUntil([this] { return calls.size() == 2; }));
    EXPECT_EQ(calls.last(), QStringLiteral("add folder"));
}

// Escape changes nothing; Save writes the fields (an empty name keeps the stored one);
// "Move orphaned files here" saves, closes and rescues without a reload.
TEST_F(DiskDetailsDialogTest, EditWindowAnswers)
{
    const qint64 id = addVolume(QStringLiteral("Disk"), false, QStringLiteral("/Photos"));
    open();
    QCoro::Task<> escaped = startEdit(id);
    child<QLineEdit>(QStringLiteral("volumeName"), dialog->editWindow())->setText(QStringLiteral("Changed"));
    // The changed name is typed in before Escape, so the unchanged label shows that the text was
    // dropped.
    QTest::keyClick(dialog->editWindow(), Qt::Key_Escape);
    runTask(std::move(escaped));
    EXPECT_EQ(column(QStringLiteral("SELECT label FROM volumes")), QStringList{QStringLiteral("Disk")});

    QCoro::Task<> saved = startEdit(id);
    // A name of blanks counts as empty: the label stays "Disk" while the scan folder goes from
    // "/Photos" to "/Other" in the same save.
    child<QLineEdit>(QStringLiteral("volumeName"), dialog->editWindow())->setText(QStringLiteral("  "));
    child<QLineEdit>(QStringLiteral("scanFolder"), dialog->editWindow())->setText(QStringLiteral("/Other"));
    child<QPushButton>(QStringLiteral("saveVolume"), dialog->editWindow())->click();
    runTask(std::move(saved));
    EXPECT_EQ(column(QStringLiteral("SELECT label || '|' || scan_from FROM volumes")),
        QStringList{QStringLiteral("Disk|/Other")});

    QCoro::Task<> rescued = startEdit(id);
    // The tick is not saved separately, so is_backup being 1 afterwards shows that the button
    // stores the fields as well as starting the rescue.
    child<QCheckBox>(QStringLiteral("backupVolume"), dialog->editWindow())->setChecked(true);
    child<QPushButton>(QStringLiteral("moveOrphans"), dialog->editWindow())->click();
    runTask(std::move(rescued));
    EXPECT_TRUE(spinUntil([this] { return calls.size() == 1; }));
    EXPECT_EQ(calls, QStringList{QStringLiteral("rescue %1").arg(id)});
    EXPECT_EQ(column(QStringLiteral("SELECT is_backup FROM volumes")), QStringList{QStringLiteral("1")});
}

// A backup folder that only the system disk's root would hold together with the scan
// folder is refused at Save with the reason, and the window stays; one beside the scan
// folder moves the scan folder up on Save, the volume's rows gaining the folder between.
TEST_F(DiskDetailsDialogTest, BackupFolderOutsideTheScanFolder)
{
    // The notice is compared word for word, so the language is fixed. The override sits in a
    // shared instance and is taken back at the end of the test.
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
    const qint64 id = addVolume(QStringLiteral("Disk"), false, QStringLiteral("/Photos/2020"));
    // Set in the table before the manager loads, so the edit window starts out with this backup
    // folder.
    runTask(executeSql(*database,
        QStringLiteral("UPDATE volumes SET is_backup = 1, backup_path = '/Photos/Corvanta Backup' WHERE id = ?"), {id}));
    runTask(executeSql(*database, QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (1, 'h1', 'a', 1)")));
    runTask(executeSql(*database,
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'x', 'a.jpg', 1, ?)"),
        {id}));
    open();
    QCoro::Task<> saving = startEdit(id);
    QWidget *window = dialog->editWindow();
    // "/Other" and "/Photos/Corvanta Backup" have only "/" in common, which is the case that is
    // refused.
    child<QLineEdit>(QStringLiteral("scanFolder"), window)->setText(QStringLiteral("/Other"));
    child<QPushButton>(QStringLiteral("saveVolume"), window)->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialog->editWindow()->noticeText(),
        QStringLiteral("The backup folder \"/Photos/Corvanta Backup\" lies outside the scanned folder \"/Other\", and "
                       "only the system disk's root would hold both. Choose a backup folder inside \"/Other\"."));
    // The whole reason fits the window, neither one line cut at its edge nor lines
    // squeezed into the rows above.
    QLabel *notice = child<QLabel>(QStringLiteral("notice"), window);
    EXPECT_LE(notice->minimumSizeHint().width(), window->width());
    EXPECT_GE(window->height(), window->layout()->totalHeightForWidth(window->width()));
    // The orphans button saves too, so it meets the same refusal and no rescue is started.
    child<QPushButton>(QStringLiteral("moveOrphans"), window)->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(calls.isEmpty());

    // The window and its task are still those of the refused save. Now "/Photos/2020" and
    // "/Photos/Corvanta Backup" meet in "/Photos", which becomes the scan folder. The copy's path
    // is relative to that folder, so "a.jpg" turns into "2020/a.jpg" and still names the same
    // file.
    child<QLineEdit>(QStringLiteral("scanFolder"), window)->setText(QStringLiteral("/Photos/2020"));
    child<QPushButton>(QStringLiteral("saveVolume"), window)->click();
    runTask(std::move(saving));
    EXPECT_EQ(column(QStringLiteral("SELECT scan_from || '|' || backup_path FROM volumes")),
        QStringList{QStringLiteral("/Photos|/Photos/Corvanta Backup")});
    EXPECT_EQ(column(QStringLiteral("SELECT path FROM copies")), QStringList{QStringLiteral("2020/a.jpg")});
    LocalizationScope::instance().setLocaleOverride(std::nullopt);
}

// Only the removal question's confirmation removes the row; its copies stay and the
// list is reloaded.
TEST_F(DiskDetailsDialogTest, RemoveNeedsItsConfirmation)
{
    const qint64 id = addVolume(QStringLiteral("Disk"));
    // The first file in an empty table gets id 1, which the copy below refers to.
    runTask(executeSql(*database, QStringLiteral("INSERT INTO files (hash, name, size) VALUES ('h', 'n', 1)")));
    runTask(executeSql(*database,
        QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'local', '/n', 0, ?)"),
        {id}));
    open();
    // Cancelling comes first, since confirming removes the row both rounds need.
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        QCoro::Task<> editing = startEdit(id);
        child<QPushButton>(QStringLiteral("removeVolume"), dialog->editWindow())->click();
        QMessageBox *question = nullptr;
        // The question belongs to the edit window and is looked up again at each poll until it is
        // visible.
        ASSERT_TRUE(spinUntil([&] {
            question = dialog->editWindow()->findChild<QMessageBox *>(QStringLiteral("removeVolumeQuestion"));
            return question && question->isVisible();
        }));
        for (QAbstractButton *button : question->buttons()) {
            // When confirming this picks the destructive button, otherwise the first button of
            // another role.
            if ((question->buttonRole(button) == QMessageBox::DestructiveRole) == confirm) {
                button->click();
                break;
            }
        }
        // Turning the question down leaves the edit window open, so it has to be cancelled itself
        // before the editing task can end.
        if (!confirm) {
            EXPECT_TRUE(dialog->editWindow()->isVisible());
            child<QPushButton>(QStringLiteral("cancelEdit"), dialog->editWindow())->click();
        }
        runTask(std::move(editing));
    }
    EXPECT_TRUE(column(QStringLiteral("SELECT id FROM volumes")).isEmpty());
    // The copy outlives its volume, and the empty stats below show that the list was read again.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM copies")), QStringList{QStringLiteral("1")});
    EXPECT_TRUE(dialog->stats().volumeRows.empty());
}

// A load still waiting on the catalogue when the dialog goes applies nothing.
TEST_F(DiskDetailsDialogTest, ClosingWhileLoadingAppliesNothing)
{
    addVolume(QStringLiteral("Disk"));
    auto release = std::make_shared<Completer>();
    // The transaction stays open until the completer is released, which makes the load wait. The
    // lambda shares ownership of the completer, so it lives as long as either side needs it.
    QCoro::Task<> holding = runInTransaction(*database, [release](TransactionHandle &) -> QCoro::Task<> {
        QFuture<void> done = release->future();
        co_await done;
    });
    // Lets the transaction take hold before the load is started, so that the load comes second.
    QCoreApplication::processEvents();
    dialog = std::make_unique<DiskDetailsDialog>(config, nullptr);
    dialog->show();
    QCoro::Task<> loading = dialog->loadVolumeStats();
    QCoreApplication::processEvents();
    // The dialog must go before the release: the load then resumes with no dialog left, and
    // touching one of its members would use freed memory.
    dialog.reset();
    release->complete();
    runTask(std::move(holding));
    // The load's task still has to end, or whoever awaits it would hang.
    EXPECT_TRUE(spinUntil([&] { return loading.isReady(); }));
}

// Files on one, two, three and five volumes give four texts, the last under "4+": side
// by side while they fit, each on a line of its own where the line is too narrow.
TEST_F(DiskDetailsDialogTest, SpreadLineWrapsWhenNarrow)
{
    QList<qint64> volumes;
    for (int i = 0; i < 5; ++i)
        volumes << addVolume(QStringLiteral("V%1").arg(i));
    // File 1 gets one copy, file 2 two, file 3 three and file 4 five, 11 in all. Four volumes and
    // more share the last text, which five puts to the test.
    const int spread[] = {1, 2, 3, 5};
    for (qint64 file = 1; file <= 4; ++file) {
        runTask(executeSql(*database, QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (?, ?, 'n', 1)"),
            {file, QStringLiteral("h%1").arg(file)}));
        for (int v = 0; v < spread[file - 1]; ++v)
            runTask(executeSql(*database,
                QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                               "VALUES (?, 'local', ?, 0, ?)"),
                {file, QStringLiteral("/n%1").arg(v), volumes[v]}));
    }
    open();
    auto *line = child<QWidget>(QStringLiteral("histogram"));
    ASSERT_TRUE(line);
    QList<QLabel *> texts;
    int widest = 0;
    for (int n = 1; n <= 4; ++n) {
        texts << child<QLabel>(QStringLiteral("spread%1").arg(n), line);
        ASSERT_TRUE(texts.last()) << n;
        // The widest text sets both test widths, so they follow the font in use.
        widest = std::max(widest, texts.last()->sizeHint().width());
    }
    EXPECT_TRUE(texts[3]->text().contains(QStringLiteral("4+")));
    EXPECT_FALSE(texts[2]->text().contains(QStringLiteral("4+")));

    // Lays out the line directly at a given width, without resizing the window, and returns the
    // top edge of each text: equal tops mean one line, rising tops one line each.
    const auto placeAt = [&](int width) {
        QLayout *layout = line->layout();
        layout->setGeometry(QRect(0, 0, width, layout->heightForWidth(width)));
        QList<int> tops;
        for (QLabel *text : texts)
            tops << text->geometry().top();
        return tops;
    };
    // Four times the widest text holds all four, with 100 pixels left for the gaps. With a widest
    // text of 90 that makes 460.
    const QList<int> wide = placeAt(4 * widest + 100);
    EXPECT_EQ(wide, QList<int>(4, wide.first()));
    // At this width the widest text fills a line alone; each text is expected below the one
    // before, and so the whole line grows taller.
    const QList<int> narrow = placeAt(widest);
    for (int i = 1; i < 4; ++i)
        EXPECT_GT(narrow[i], narrow[i - 1]) << i;
    EXPECT_GT(line->layout()->heightForWidth(widest), line->layout()->heightForWidth(4 * widest + 100));
}

// A click on the window behind closes the manager and reaches nothing there; a click
// inside it, or one while its edit window is open, does not.
TEST_F(DiskDetailsDialogTest, ClickOutsideCloses)
{
    addVolume(QStringLiteral("Disk"));
    QWidget behind;
    behind.resize(800, 600);
    behind.show();
    int pressesBehind = 0;
    // The button fills the window, so a click that got through to it would be counted.
    auto *button = new QPushButton(QStringLiteral("behind"), &behind);
    button->setGeometry(0, 0, 800, 600);
    button->show();
    QObject::connect(button, &QPushButton::pressed, [&] { ++pressesBehind; });
    // The manager is made as a child of the window behind and found there by name; the fixture's
    // own dialog stays null, so child() needs an explicit root in this test.
    QCoro::Task<> shown = showDiskDetailsDialog(&behind, config);
    auto *manager = behind.findChild<DiskDetailsDialog *>(QStringLiteral("volumeManager"));
    ASSERT_TRUE(manager);
    // The load must be done before the first row is taken, since front() on an empty list is
    // undefined.
    ASSERT_TRUE(spinUntil([&] { return !manager->loading(); }));

    QTest::mouseClick(manager, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(manager->isVisible());

    QCoro::Task<> editing = manager->editVolume(manager->stats().volumeRows.front());
    ASSERT_TRUE(spinUntil([&] { return manager->editWindow() && manager->editWindow()->isVisible(); }));
    // The event goes straight to the button behind, so something has to hold it back even while
    // the edit window is open.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(manager->isVisible());
    EXPECT_TRUE(manager->editWindow()->isVisible());
    child<QPushButton>(QStringLiteral("cancelEdit"), manager->editWindow())->click();
    runTask(std::move(editing));

    QTest::mouseClick(button, Qt::LeftButton);
    // Ends only once the manager has closed, so this wait also proves the closing.
    runTask(std::move(shown));
    // Covers both clicks on the button: the one that was ignored and the one that closed the
    // manager.
    EXPECT_EQ(pressesBehind, 0);
    EXPECT_TRUE(calls.isEmpty());
}
