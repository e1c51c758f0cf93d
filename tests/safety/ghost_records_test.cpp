/*
 * Runs the ghost clean-up against a catalogue filled through SQL, with its two dialogs replaced by
 * lambdas that record what they are given. A test sets the answer in choice, and if needed a
 * catalogue change in duringChoice, before it runs cleanupPhantomRecords. It then compares the
 * recorded list and notices with the rows left in the tables, and checks that the map is not left
 * hidden.
 */
#include "safety/ghost_records.h"
#include "safety/integrity_fixture.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

// Ghost files: listed newest first with their dates, removed with their copies and
// tags after the choice, unless a path came back meanwhile.
class GhostTest : public IntegrityTest {
protected:
    void SetUp() override
    {
        IntegrityTest::SetUp();
        // The call hands back the screens in use until now, kept for TearDown. The new lambdas
        // capture this, so they must not stay installed once the fixture is gone.
        m_saved = setGhostScreens(
            GhostScreens{[this](QObject *, QList<GhostFile> files) -> QCoro::Task<std::optional<QList<qint64>>> {
                             listed = files;
                             // Runs after the list was handed over and before the answer returns,
                             // the gap in which the catalogue can change under an open dialog.
                             if (duringChoice)
                                 duringChoice();
                             co_return choice;
                         },
                [this](QObject *, QString title, QString text) { notices << title + QLatin1Char('|') + text; }});
    }
    void TearDown() override
    {
        setGhostScreens(std::move(m_saved));
        IntegrityTest::TearDown();
    }
    // Adds a file with the given number of pathless copies: copies = 2 gives phone-1 and phone-2.
    // The id is looked up through the hash "h-" + name, so a name should be used once per test.
    qint64 ghost(const QString &name, std::optional<qint64> createdAt, int copies = 1)
    {
        exec(QStringLiteral("INSERT INTO files (hash, name, size, created_at) VALUES (?, ?, 1, ?)"),
            sqlArgs(QStringLiteral("h-") + name, name, createdAt));
        const qint64 id = fileId(QStringLiteral("h-") + name);
        for (int i = 0; i < copies; ++i)
            addCopyWithStatus(id, QStringLiteral("phone-%1").arg(i + 1), QString(), std::nullopt, 2);
        return id;
    }

    QList<GhostFile> listed;
    // No value stands for a dialog closed without an answer; a list holds the ids to remove.
    std::optional<QList<qint64>> choice;
    std::function<void()> duringChoice;
    QStringList notices;

private:
    GhostScreens m_saved;
};

TEST_F(GhostTest, ListsOnlyFilesWhoseCopiesAllLostTheirPath)
{
    const qint64 older = ghost(QStringLiteral("older"), 1'600'000'000'000);
    const qint64 newer = ghost(QStringLiteral("newer"), 1'700'000'000'000, 2);
    const qint64 undated = ghost(QStringLiteral("undated"), std::nullopt);
    const qint64 withPath = ghost(QStringLiteral("withPath"), 1'650'000'000'000);
    // One copy with a path keeps the file off the list, although its other copy has none.
    addCopy(withPath, QStringLiteral("phone-1"), QStringLiteral("/DCIM/w.jpg"), std::nullopt);
    // A file without any copy row is not a ghost either.
    exec(QStringLiteral("INSERT INTO files (hash, name, size) VALUES ('h-none', 'none', 1)"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare')"), sqlArgs(newer));
    choice = QList<qint64>{newer, older};
    // The phone sends "older" again while the dialog is open.
    duringChoice
        = [&] { exec(QStringLiteral("UPDATE copies SET path = '/DCIM/o.jpg' WHERE file_id = ?"), sqlArgs(older)); };

    runOnClock(safety().cleanupPhantomRecords());

    QStringList names;
    for (const GhostFile &file : listed)
        names << file.name + QLatin1Char(' ') + ghostDateText(file);
    // The expected dates go through the same local time conversion, so the time zone does not
    // matter. A file without a date gives an empty text, hence the trailing space after "undated".
    EXPECT_EQ(names,
        (QStringList{QStringLiteral("newer ")
                + QDateTime::fromMSecsSinceEpoch(1'700'000'000'000).toString(QStringLiteral("yyyy-MM-dd")),
            QStringLiteral("older ")
                + QDateTime::fromMSecsSinceEpoch(1'600'000'000'000).toString(QStringLiteral("yyyy-MM-dd")),
            QStringLiteral("undated ")}));
    // "older" was chosen too, but stays because its copy had a path again by the time of the
    // delete.
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM files ORDER BY id")),
        (QStringList{
            QStringLiteral("older"), QStringLiteral("undated"), QStringLiteral("withPath"), QStringLiteral("none")}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM copies WHERE file_id = %1").arg(newer)),
        QStringList{QStringLiteral("0")});
    EXPECT_EQ(count(QStringLiteral("tags")), 0);
    const AppLocalizations &t = currentTexts();
    // The notice counts the files really removed: two were chosen, one went.
    EXPECT_EQ(notices, QStringList{t.doneText() + QLatin1Char('|') + t.ghostFilesRemovedText(1)});
    EXPECT_FALSE(controller->map().hideMapWebView());
    Q_UNUSED(undated)
}

TEST_F(GhostTest, NoGhostsOrNoAnswerChangeNothing)
{
    runOnClock(safety().cleanupPhantomRecords());
    const AppLocalizations &t = currentTexts();
    // With nothing to list, the choice dialog is skipped and a notice is shown instead.
    EXPECT_EQ(notices, QStringList{t.cleanUpGhostFilesText() + QLatin1Char('|') + t.noGhostFilesFoundText()});
    EXPECT_TRUE(listed.isEmpty());

    ghost(QStringLiteral("g"), std::nullopt);
    // Drops the first run's notice, so that the check below covers the unanswered dialog alone.
    notices.clear();
    choice.reset();
    runOnClock(safety().cleanupPhantomRecords());
    EXPECT_EQ(listed.size(), 1);
    EXPECT_EQ(count(QStringLiteral("files")), 1);
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(controller->map().hideMapWebView());
}

// A failing delete ends the clean-up with its error, and the map shows again.
TEST_F(GhostTest, FailingDeleteStillShowsTheMap)
{
    const qint64 id = ghost(QStringLiteral("g"), std::nullopt);
    // The trigger aborts the delete of the file row, which makes the clean-up throw.
    exec(QStringLiteral("CREATE TRIGGER no_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'bloccato'); END"));
    choice = QList<qint64>{id};
    EXPECT_ANY_THROW(runOnClock(safety().cleanupPhantomRecords()));
    // The copy row is still there, so the failure does not leave a file stripped of its copies.
    EXPECT_EQ(count(QStringLiteral("copies")), 1);
    EXPECT_FALSE(controller->map().hideMapWebView());
}
