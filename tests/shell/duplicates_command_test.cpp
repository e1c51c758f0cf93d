/*
 * Runs one duplicate search through HomeCommands and checks what the review receives. The rows are
 * inserted in a catalogue shared with the controller, recording fakes take the place of the
 * screens and the review, and the search's task is polled while the test clock moves by hand. The
 * map's hidden state is read from inside the review fake, the rest once the task has ended.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/duplicates_fakes.h"
#include "kit/run_task.h"
#include "shell/home_commands.h"
#include "shell/shell_fakes.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The tools menu's "dupes" on a started controller: the map hidden while the searches
// run, the review opened with the controller's catalogue, the map shown again after.
class DuplicatesCommandTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        make().start();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        // Each setter returns what was installed before, which TearDown puts back.
        oldScreens = setDuplicatesScreens(screens);
        oldPresenter = setDuplicatesReviewPresenter(presenter);
    }
    void TearDown() override
    {
        setDuplicatesScreens(oldScreens);
        setDuplicatesReviewPresenter(oldPresenter);
        runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
    }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }

    std::shared_ptr<CatalogueDatabase> db;
    std::shared_ptr<RecordingDuplicatesScreens> screens = std::make_shared<RecordingDuplicatesScreens>();
    // Declared after screens because this initialiser reads screens->events, and members are
    // initialised in order of declaration.
    std::shared_ptr<RecordingReviewPresenter> presenter = std::make_shared<RecordingReviewPresenter>(screens->events);
    std::shared_ptr<DuplicatesScreens> oldScreens;
    std::shared_ptr<DuplicatesReviewPresenter> oldPresenter;
};

TEST_F(DuplicatesCommandTest, DupesRunsTheFinderOnTheControllersCatalogue)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path) VALUES (1, 'Archivio', '/media/u/Archivio')"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type) VALUES (1, 'h1', 'x.jpg', 0)"));
    // One file with two copies in different folders of volume 1, which should come out as a single
    // group named after that volume.
    exec(QStringLiteral(
        "INSERT INTO copies (id, file_id, path, volume_id) VALUES (1, 1, '/A/x.jpg', 1), (2, 1, '/B/x.jpg', 1)"));

    HomeCommands commands(*controller);
    bool done = false;
    bool hiddenWhileSearching = false;
    // The coroutine reaches its captures through this lambda object, so the lambda is a named
    // variable that outlives the running task.
    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<> finding = commands.safety().findDuplicates();
        co_await std::move(finding);
        done = true;
    };
    // Read while the review is shown, because the command shows the map again before it ends.
    presenter->onShow = [&] { hiddenWhileSearching = controller->map().hideMapWebView(); };
    QCoro::Task<> running = run();
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(10);
        return done;
    }));
    EXPECT_TRUE(hiddenWhileSearching);
    ASSERT_EQ(presenter->shown.size(), 1);
    EXPECT_EQ(presenter->shown.first().database, db);
    ASSERT_EQ(presenter->shown.first().contentGroups.size(), 1);
    EXPECT_EQ(presenter->shown.first().contentGroups.first().volumeName, QStringLiteral("Archivio"));
    EXPECT_FALSE(controller->map().hideMapWebView());
}

} // namespace
