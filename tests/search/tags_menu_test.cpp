#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "kit/run_task.h"
#include "search/tags_backup.h"
#include "shell/home_fixture.h"
#include "shell/tools_menu.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The tools menu's "tags" entry over a started controller with a real, empty catalogue.
class TagsMenuTest : public HomeScreenTest {
protected:
    void SetUp() override
    {
        HomeScreenTest::SetUp();
        makeStarted();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        setTagsBackupDialogs(
            TagsBackupDialogs{[this](QObject *) -> QCoro::Task<std::optional<QString>> { co_return chooserAnswer; },
                [this](QObject *, QString title, QString) -> QCoro::Task<> {
                    titles << title;
                    co_return;
                }});
    }
    void TearDown() override
    {
        setTagsBackupDialogs({});
        runTask(closeCatalogueDatabase(*db));
        HomeScreenTest::TearDown();
    }
    void runTags()
    {
        bool done = false;
        auto body = [&]() -> QCoro::Task<> {
            QCoro::Task<> action = runToolsAction(*controller, *commands, QStringLiteral("tags"));
            co_await std::move(action);
            done = true;
        };
        QCoro::Task<> task = body();
        // The map is hidden for 200 ms of the manual clock; the catalogue answers in
        // real time. The clock stops well before the start-up's own timers fall due.
        qint64 advanced = 0;
        ASSERT_TRUE(spinUntil([&] {
            if (advanced < 1000) {
                clock.advance(50);
                advanced += 50;
            }
            return done;
        }));
    }

    std::shared_ptr<CatalogueDatabase> db;
    std::optional<QString> chooserAnswer;
    QStringList titles;
};

} // namespace

// The chooser's answer picks the step: "export" reaches the export (nothing stored here), a dismissal runs nothing.
TEST_F(TagsMenuTest, ChooserAnswerPicksTheStep)
{
    struct Row {
        const char *name;
        std::optional<QString> answer;
        QStringList titles;
    };
    const Row rows[] = {
        {"dismissed", std::nullopt, {}},
        {"export", QStringLiteral("export"), {currentTexts().nothingToExportText()}},
        {"import without a file chooser", QStringLiteral("import"), {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        titles.clear();
        chooserAnswer = row.answer;
        runTags();
        EXPECT_EQ(titles, row.titles);
        EXPECT_FALSE(controller->map().hideMapWebView());
    }
}
