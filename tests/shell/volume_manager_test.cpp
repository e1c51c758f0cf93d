/*
 * Runs the volume manager from the tools command over a real catalogue, and checks the new-drive
 * dialog separately. `start` builds the controller with recording safety and map parts, lets the
 * start-up scan finish and empties the record. Tests then `launch` tasks that stay open as long as
 * a dialog does, work the widgets, and use `spin` to move the manual clock until a condition
 * holds. The recording parts share the list `calls`, so the order of their entries shows the order
 * of the work. A command has ended when `running` is back at zero.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "core/completer.h"
#include "core/detached.h"
#include "core/folder_choice.h"
#include "dialogs/disk_details_dialog.h"
#include "kit/desktop_fakes.h"
#include "kit/run_task.h"
#include "map/map_part.h"
#include "safety/safety_part.h"
#include "shell/home_commands.h"
#include "shell/shell_fakes.h"
#include "shell/tools_menu.h"
#include "texts/localization_scope.h"
#include "volumes/drive_offer_dialogs.h"
#include "volumes/volume_dialogs.h"

namespace corvanta::testing {
namespace {

// The warnings check and the orphan rescue recorded.
class ManagerSafety final : public SafetyPart {
public:
    ManagerSafety(SafetyHost &host, QStringList &calls)
        : SafetyPart(host)
        , m_calls(calls)
    { }
    // Records the call without running the base class's check, and ends without waiting for
    // anything.
    QCoro::Task<> checkBackupWarnings() override
    {
        m_calls << QStringLiteral("warnings");
        co_return;
    }
    QCoro::Task<> rescueOrphans(qint64 volumeId) override
    {
        // The volume's id is part of the entry, so a test can tell which volume the rescue was
        // asked for; no file is moved.
        m_calls << QStringLiteral("rescue %1").arg(volumeId);
        co_return;
    }

private:
    // Refers to the fixture's list, which `ManagerMap` writes to as well; separate lists would
    // lose the order between the two parts.
    QStringList &m_calls;
};

// The pins' reload recorded.
class ManagerMap final : public MapPart {
public:
    ManagerMap(MapHost &host, QStringList &calls)
        : MapPart(host)
        , m_calls(calls)
    { }
    QCoro::Task<> _refreshPinsFromDb() override
    {
        m_calls << QStringLiteral("pins");
        co_return;
    }
    // The start-up scan's last step.
    QCoro::Task<> scheduleAutoThumbnails() override
    {
        // `start` waits for this entry as its sign that the start-up scan is over.
        m_calls << QStringLiteral("thumbnails");
        co_return;
    }

private:
    QStringList &m_calls;
};

// Finds the manager by its object name among the top-level widgets. Hidden ones are passed over,
// because a closed manager can still exist while its successor opens. Returns null when none is
// shown.
QWidget *shownManager()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == u"volumeManager" && w->isVisible())
            return w;
    }
    return nullptr;
}

// A started controller over a real catalogue past its start-up scan; the map's
// reload and the warnings recorded (unless the safety part is the real one), the
// volume dialogs answered from a script, folders from the fake chooser.
class VolumeManagerTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // Fixes the language, so that texts do not depend on the machine's locale.
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        setFolderChooser(&chooser);
        // Answers without showing a dialog: the name question gets "Papers" and the folder
        // introduction an engaged optional holding an empty string. Every other kind gets
        // `std::nullopt`, so a test that needs another dialog answered must extend this script.
        setVolumeDialogPresenter([this](QObject *, VolumeDialog dialog) -> QCoro::Task<std::optional<QString>> {
            if (dialog.kind == VolumeDialog::Kind::NameVolume)
                co_return QStringLiteral("Papers");
            co_return dialog.kind == VolumeDialog::Kind::IndexFolderIntro ? std::optional<QString>(QString())
                                                                          : std::nullopt;
        });
    }
    // Brings the controller to rest after its start-up. The part factories must be in `parts`
    // before `make`, and the catalogue with its extra column must be in place before `start` is
    // called on the controller. With `realSafety` no factory is set for the safety part, and its
    // calls are then missing from `calls`.
    void start(bool realSafety = false)
    {
        HomeParts parts;
        if (!realSafety)
            parts.safety = [this](SafetyHost &h) { return std::make_unique<ManagerSafety>(h, calls); };
        parts.map = [this](MapHost &h) { return std::make_unique<ManagerMap>(h, calls); };
        HomeController &c = make(std::move(parts));
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        runTask(addOrphanBackupOnlyColumn(*db));
        c.start();
        // Thirty seconds on the manual clock, without real waiting; the loop below runs what has
        // fallen due.
        clock.advance(30'000);
        // The start-up scan has ended; what the start-up calls is recorded as it is called.
        ASSERT_TRUE(spinUntil([&] {
            clock.runDue();
            return calls.contains(QStringLiteral("thumbnails"));
        }));
        commands = std::make_unique<HomeCommands>(c);
        // Drops the start-up's own entries, so that a test can compare the whole list with what it
        // caused itself.
        calls.clear();
    }
    // A failed test may leave the manager open, and its command would then never end. So the
    // manager is rejected first, the launched tasks run out, and widgets waiting for deletion are
    // removed while the application objects still exist. After that the global presenters, the
    // chooser and the locale are put back for the next test.
    void TearDown() override
    {
        if (QWidget *manager = shownManager())
            static_cast<QDialog *>(manager)->reject();
        spin([this] { return running == 0; });
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setVolumeManagerPresenter(showDiskDetailsDialog);
        setVolumeDialogPresenter(nullptr);
        setFolderChooser(nullptr);
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        ControllerTest::TearDown();
        // The catalogue is closed last, after the controller's own teardown. `db` is null in a
        // test that never called `start`, such as the one for the new-drive dialog.
        commands.reset();
        if (db)
            runTask(closeCatalogueDatabase(*db));
    }

    HomeController &c() { return *controller; }

    // Runs the task without waiting; `running` counts what has not ended.
    void launch(QCoro::Task<> task)
    {
        // Counted before the task starts, since a task that has nothing to wait for may end, and
        // count down, before `runDetached` returns.
        ++running;
        runDetached(&context, std::move(task), std::function<void()>([this] { --running; }));
    }
    // Moves the manual clock while the event loop turns, until the condition holds.
    template<typename Pred>
    bool spin(Pred pred)
    {
        // Each turn moves the clock by 50 ms before the condition is tested, so at least that much
        // manual time passes even if it already holds. The result says whether the condition was
        // met, which is why callers wrap it in `ASSERT_TRUE`.
        return spinUntil([&] {
            clock.advance(50);
            return pred();
        });
    }
    // Inserts a volume of type 0 and returns its id. The id is read back as the largest one in the
    // table, which is the new row as long as ids grow and nothing else inserts in between.
    qint64 addVolume(const QString &label, const QString &scanFrom)
    {
        runTask(executeSql(*db,
            QStringLiteral("INSERT INTO volumes (label, type, root_path, scan_from) VALUES (?, 0, '/', ?)"),
            {label, scanFrom}));
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*db, QStringLiteral("SELECT MAX(id) AS id FROM volumes")))), u"id");
    }
    // Ordered by id, so that a comparison with a fixed list does not depend on the order in which
    // the database returns rows.
    QStringList labels()
    {
        QStringList out;
        for (const ResultRow &row :
            runTask(selectRows(customSelect(*db, QStringLiteral("SELECT label FROM volumes ORDER BY id")))))
            out << row.values().front().displayText();
        return out;
    }
    // Finds a descendant by both type and object name. Null comes back for a null root as well as
    // for no match, so a name that changes in the dialog shows up here as a null pointer.
    template<typename W>
    static W *child(QWidget *root, const QString &name)
    {
        return root ? root->findChild<W *>(name) : nullptr;
    }

    FakeFolderChooser chooser;
    std::shared_ptr<CatalogueDatabase> db;
    std::unique_ptr<HomeCommands> commands;
    // What the recording parts, and in one test the presenter, did, in order of time.
    QStringList calls;
    // Launched tasks that have not ended; zero means that each command has finished.
    int running = 0;
    QObject context;
};

} // namespace

// The tools command shows the manager; only once it has closed do the pins, the
// warnings and the volume list follow, in that order.
TEST_F(VolumeManagerTest, ToolsCommandShowsTheManagerThenRefreshes)
{
    start();
    // The backup volume is added only after the start-up, so the safety part cannot know of it
    // until the volume list is read again. `hasBackupVolume` turning true is thus the proof of
    // that refresh.
    catalogueState.volumes
        = {StartupVolume{1, QStringLiteral("B"), QStringLiteral("/"), false, true, QStringLiteral("/Backup")}};
    // Stands for the user closing the manager: the presenter's task stays suspended until the test
    // completes it.
    auto close = std::make_shared<Completer>();
    setVolumeManagerPresenter([this, close](QObject *, DiskDetailsConfig config) -> QCoro::Task<> {
        // Whether the map's web view is hidden is written into the entry at the moment of opening,
        // so "hidden=1" shows that it was hidden before the manager appeared.
        calls << QStringLiteral("manager hidden=%1").arg(int(c().map().hideMapWebView()));
        EXPECT_EQ(config.catalogueDatabase, db);
        QFuture<void> closed = close->future();
        co_await closed;
    });
    // If this were already true, the check at the end would prove nothing.
    ASSERT_FALSE(c().safety().hasBackupVolume());
    launch(runToolsAction(c(), *commands, QStringLiteral("volumes")));
    ASSERT_TRUE(spin([this] { return !calls.isEmpty(); }));
    EXPECT_EQ(calls, QStringList{QStringLiteral("manager hidden=1")});
    // Still false while the manager is open: the refresh must wait for the closing.
    EXPECT_FALSE(c().safety().hasBackupVolume());

    close->complete();
    ASSERT_TRUE(spin([this] { return running == 0; }));
    EXPECT_EQ(
        calls, (QStringList{QStringLiteral("manager hidden=1"), QStringLiteral("pins"), QStringLiteral("warnings")}));
    EXPECT_TRUE(c().safety().hasBackupVolume());
}

// "Add folder" closes the manager, indexes the chosen folder as a volume and opens the
// manager again, which lists it.
TEST_F(VolumeManagerTest, AddFolderIndexesThenReopensTheManager)
{
    start();
    int openings = 0;
    // Counts the openings and passes on to the real dialog, so that the buttons below are the real
    // ones.
    setVolumeManagerPresenter([&openings](QObject *ui, DiskDetailsConfig config) -> QCoro::Task<> {
        ++openings;
        QCoro::Task<> shown = showDiskDetailsDialog(ui, std::move(config));
        co_await std::move(shown);
    });
    chooser.folder = home.makeDir(QStringLiteral("Papers"));
    launch(runToolsAction(c(), *commands, QStringLiteral("volumes")));
    QWidget *manager = nullptr;
    ASSERT_TRUE(spin([&] { return (manager = shownManager()) != nullptr; }));
    child<QPushButton>(manager, QStringLiteral("addFolder"))->click();
    // Checked without turning the event loop: the click itself has to hide the manager.
    EXPECT_FALSE(manager->isVisible());

    QWidget *again = nullptr;
    // Visible is not enough, since the rows read below are there only after loading has finished.
    ASSERT_TRUE(spin([&] {
        again = shownManager();
        return again && !static_cast<DiskDetailsDialog *>(again)->loading();
    }));
    EXPECT_EQ(openings, 2);
    EXPECT_EQ(labels(), QStringList{QStringLiteral("Papers")});
    const auto &rows = static_cast<DiskDetailsDialog *>(again)->stats().volumeRows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(child<QWidget>(again, QStringLiteral("volumeRow_%1").arg(rows.front().id)));
    EXPECT_EQ(volumesState.scans.size(), 1);
    EXPECT_TRUE(volumesState.scans.value(0).contains(*chooser.folder));

    child<QPushButton>(again, QStringLiteral("closeManager"))->click();
    ASSERT_TRUE(spin([this] { return running == 0 && calls.count(QStringLiteral("warnings")) >= 2; }));
}

// "Move orphaned files here" in the edit window saves the backup flag, closes the
// window and hands the volume to the safety part's rescue; the manager stays open.
TEST_F(VolumeManagerTest, MoveOrphansRescuesOntoThatVolume)
{
    start();
    // Added before the manager opens, so that its first load already lists the volume.
    const qint64 id = addVolume(QStringLiteral("Disk"), QStringLiteral("/Photos"));
    launch(runToolsAction(c(), *commands, QStringLiteral("volumes")));
    DiskDetailsDialog *manager = nullptr;
    ASSERT_TRUE(spin([&] {
        manager = static_cast<DiskDetailsDialog *>(shownManager());
        return manager && !manager->loading();
    }));
    // A second task beside the manager's own; the last wait of this test ends only when both have
    // finished.
    launch(manager->editVolume(manager->stats().volumeRows.front()));
    ASSERT_TRUE(spin([&] { return manager->editWindow() && manager->editWindow()->isVisible(); }));
    // Ticked but not saved: only "moveOrphans" is pressed, so the flag found in the database below
    // must have been written by that button.
    child<QCheckBox>(manager->editWindow(), QStringLiteral("backupVolume"))->setChecked(true);
    child<QPushButton>(manager->editWindow(), QStringLiteral("moveOrphans"))->click();
    // Waits for both effects together, the rescue with this volume's id and the edit window being
    // gone.
    ASSERT_TRUE(spin([&] { return calls.contains(QStringLiteral("rescue %1").arg(id)) && !manager->editWindow(); }));
    EXPECT_TRUE(manager->isVisible());
    // The table holds a single volume, so the query needs no condition.
    const ResultRow row = runTask(firstRowOf(customSelect(*db, QStringLiteral("SELECT is_backup FROM volumes"))));
    EXPECT_EQ(row.values().front().integer(), 1);
    manager->reject();
    ASSERT_TRUE(spin([this] { return running == 0; }));
}

// "Scan and copy" clears the backup status after its scan, but not while another run
// holds the backup run lock: that run keeps its status.
TEST_F(VolumeManagerTest, ScanAndCopyLeavesAnotherRunsStatus)
{
    // The real safety part is needed here, as the test depends on its run lock and its backup
    // status.
    start(true);
    const QString folder = home.makeDir(QStringLiteral("Disk"));
    Volume row;
    row.id = addVolume(QStringLiteral("Disk"), folder);
    row.label = QStringLiteral("Disk");
    row.rootPath = QStringLiteral("/");
    row.scanFrom = folder;
    struct Case {
        const char *name;
        bool lockHeld;
        bool runningAfter;
    };
    const Case cases[] = {{"another run holds the lock", true, true}, {"no run", false, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        volumesState.scans.clear();
        // Owns the lock for as long as it is engaged; it stays empty in the case without another
        // run.
        std::optional<BackupRunLock::Guard> other;
        if (k.lockHeld)
            other = runTask(c().safety().backupRunLock().acquire(qint64(99)));
        // The status is set by hand in both cases, so the lock alone accounts for the different
        // outcome after the scan.
        c().safety().setBackupRunning(true);
        launch(c().volumes().scanAndCopyVolume(row, folder));
        ASSERT_TRUE(spin([this] { return running == 0; }));
        EXPECT_EQ(volumesState.scans.size(), 1);
        EXPECT_EQ(c().safety().backupRunning(), k.runningAfter);
        // Releases the lock before the next case, which expects it to be free.
        other.reset();
        c().safety().setBackupRunning(false);
    }
}

// The new-drive dialog: its six buttons left to right in the offer's order, each giving
// its own answer; Enter, Escape and the close button answer Cancel (never "Ignore", which
// would hide the disk for good).
TEST_F(VolumeManagerTest, NewDriveDialogButtons)
{
    setDriveOfferPresenter(programDriveOffers());
    const AppLocalizations &t = currentTexts();
    DriveOfferDialog offer;
    offer.kind = DriveOfferDialog::Kind::NewDrive;
    offer.driveName = QStringLiteral("Photos (/media/u/Photos)");
    offer.sizeGb = QStringLiteral("932");
    using A = DriveOfferAnswer;
    // Both the expected order from left to right and the answer of each button.
    const QList<std::pair<QString, A>> buttons = {
        {t.cancelText(), A::Cancel},
        {t.ignoreText(), A::Ignore},
        {t.safetyCopyText(), A::SafetyCopy},
        {t.mainArchiveText(), A::MainArchive},
        {t.indexText(), A::Index},
        {t.importFromHereText(), A::ImportFromHere},
    };
    // `findChildren` follows the object tree and not the screen, so the buttons are sorted by
    // position. Their x is mapped to the box, because buttons with different parents have
    // coordinates that cannot be compared directly.
    const auto buttonsOf = [](QDialog *box) {
        QList<QPushButton *> list = box->findChildren<QPushButton *>();
        std::sort(list.begin(), list.end(), [box](QPushButton *a, QPushButton *b) {
            return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
        });
        return list;
    };
    // Presses the named button, or closes the box another way.
    const auto answer = [&](const std::function<void(QDialog *)> &act) {
        // The outer optional tells whether the task ended, the inner one is its answer; an
        // unanswered offer and a task still running thus remain distinct. It is shared because the
        // task may outlive this call if a wait fails.
        auto got = std::make_shared<std::optional<std::optional<A>>>();
        // Takes what it needs as parameters and captures nothing: parameters live in the
        // coroutine's frame, whereas captures would go with the lambda object while the task is
        // still suspended.
        auto record = [](QCoro::Task<std::optional<A>> task,
                          std::shared_ptr<std::optional<std::optional<A>>> out) -> QCoro::Task<> {
            *out = co_await std::move(task);
        };
        launch(record(presentDriveOffer(nullptr, offer), got));
        QDialog *box = nullptr;
        // `EXPECT_TRUE` and not `ASSERT_TRUE`, which can only be used in functions returning void.
        // Without a box the empty result is returned, and the caller's assertion stops the test.
        EXPECT_TRUE(spinUntil([&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->objectName() == u"newDriveOffer" && w->isVisible())
                    box = static_cast<QDialog *>(w);
            }
            return box != nullptr;
        }));
        if (!box)
            return *got;
        EXPECT_EQ(box->windowTitle(), t.driveDetectedText(offer.driveName));
        // The texts of all labels are joined, so the size may stand in whichever label the dialog
        // uses.
        QStringList texts;
        for (QLabel *label : box->findChildren<QLabel *>())
            texts << label->text();
        EXPECT_TRUE(texts.join(QLatin1Char('\n')).contains(QStringLiteral("932")));
        QStringList shown;
        for (QPushButton *b : buttonsOf(box))
            shown << b->text();
        QStringList expected;
        for (const auto &b : buttons)
            expected << b.first;
        EXPECT_EQ(shown, expected);
        act(box);
        EXPECT_TRUE(spinUntil([&] { return running == 0; }));
        return *got;
    };
    for (const auto &[text, expected] : buttons) {
        SCOPED_TRACE(text.toStdString());
        // `text = text` makes a copy under the same name, since a structured binding cannot be
        // captured directly before C++20.
        const std::optional<std::optional<A>> got = answer([&, text = text](QDialog *box) {
            for (QPushButton *b : buttonsOf(box)) {
                if (b->text() == text)
                    b->click();
            }
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::optional<A>(expected));
    }
    // Return goes to the widget that has the focus, as a typed key would, so a focused button
    // other than Cancel would show up as a wrong answer.
    const std::pair<const char *, std::function<void(QDialog *)>> others[] = {
        {"Enter", [](QDialog *box) { QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return); }},
        {"Escape", [](QDialog *box) { QTest::keyClick(box, Qt::Key_Escape); }},
        {"the close button", [](QDialog *box) { box->close(); }},
    };
    for (const auto &[name, act] : others) {
        SCOPED_TRACE(name);
        const std::optional<std::optional<A>> got = answer(act);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::optional<A>(A::Cancel));
    }
}

} // namespace corvanta::testing
