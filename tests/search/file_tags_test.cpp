#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "search/file_tags.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QString kHashA = QStringLiteral("hash-a");
const QString kHashB = QStringLiteral("hash-b");

// The details panel as the tag operations see it, recording its redraws.
class RecordingPanel final : public FileTagPanel {
public:
    RecordingPanel(const SqlExecutor &db, QString fingerprint)
        : db(db)
        , shown(std::move(fingerprint))
    { }
    QString fingerprint() const override { return shown; }
    const SqlExecutor &database() const override { return db; }
    void onChanged() override { ++changed; }
    QString tagInput() const override { return input; }
    QString descriptionInput() const override { return description; }
    QStringList tags() const override { return chips; }
    void appendTagToList(const QString &tag) override
    {
        chips.append(tag);
        if (!suggestions.contains(tag))
            suggestions.prepend(tag);
        input.clear();
    }
    void removeTagFromList(const QString &tag) override { chips.removeOne(tag); }
    void setTagSuggestions(const QStringList &tags) override { suggestions = tags; }
    bool exists() const override { return open; }

    // Shows another file, as choosing it in the list rebuilds the panel.
    void show(const QString &fingerprint, QStringList fileTags)
    {
        shown = fingerprint;
        chips = std::move(fileTags);
    }

    const SqlExecutor &db;
    QString shown;
    QString input;
    QString description;
    QStringList chips;
    QStringList suggestions;
    bool open = true;
    int changed = 0;
};

class FileTagsTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        db = std::make_shared<CatalogueDatabase>();
        exec(QStringLiteral(
            "INSERT INTO files (id, hash, name, size) VALUES (7, 'hash-a', 'a.jpg', 10), (9, 'hash-b', 'b.jpg', 20)"));
        panel = std::make_shared<RecordingPanel>(*db, kHashA);
    }
    void TearDown() override { runTask(closeCatalogueDatabase(*db)); }

    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    std::vector<ResultRow> rows(const QString &sql) { return runTask(selectRows(customSelect(*db, sql))); }
    QStringList tagRows()
    {
        QStringList out;
        for (const ResultRow &row : rows(QStringLiteral("SELECT file_id, tag FROM tags ORDER BY file_id, tag")))
            out << QStringLiteral("%1:%2")
                       .arg(readColumn<qint64>(row, u"file_id"))
                       .arg(readColumn<QString>(row, u"tag"));
        return out;
    }
    std::optional<qint64> useCount(const QString &tag)
    {
        for (const ResultRow &row : rows(QStringLiteral("SELECT tag, use_count FROM tag_dictionary"))) {
            if (readColumn<QString>(row, u"tag") == tag)
                return readColumn<qint64>(row, u"use_count");
        }
        return std::nullopt;
    }
    void add(const QString &typed)
    {
        panel->input = typed;
        runTask(addFileTag(panel));
    }

    std::shared_ptr<CatalogueDatabase> db;
    std::shared_ptr<RecordingPanel> panel;
};

} // namespace

// Tags are stored trimmed under the file's id, once per file, case kept; the dictionary counts each addition.
TEST_F(FileTagsTest, AddAndRemoveFollowTheRowsAndTheCount)
{
    add(QStringLiteral(" mare "));
    EXPECT_EQ(tagRows(), QStringList{QStringLiteral("7:mare")});
    EXPECT_EQ(panel->chips, QStringList{QStringLiteral("mare")});
    EXPECT_EQ(useCount(QStringLiteral("mare")), 1);
    EXPECT_EQ(panel->input, QString());
    EXPECT_EQ(panel->changed, 1);

    // Shown already: nothing at all.
    add(QStringLiteral("mare"));
    EXPECT_EQ(useCount(QStringLiteral("mare")), 1);
    EXPECT_EQ(panel->changed, 1);
    EXPECT_EQ(panel->input, QStringLiteral("mare"));

    add(QStringLiteral("Mare"));
    EXPECT_EQ(tagRows(), (QStringList{QStringLiteral("7:Mare"), QStringLiteral("7:mare")}));

    auto onB = std::make_shared<RecordingPanel>(*db, kHashB);
    onB->input = QStringLiteral("mare");
    runTask(addFileTag(onB));
    EXPECT_EQ(useCount(QStringLiteral("mare")), 2);

    runTask(removeFileTag(panel, QStringLiteral("mare")));
    EXPECT_EQ(tagRows(), (QStringList{QStringLiteral("7:Mare"), QStringLiteral("9:mare")}));
    EXPECT_EQ(panel->chips, QStringList{QStringLiteral("Mare")});
    EXPECT_EQ(useCount(QStringLiteral("mare")), 2);
    EXPECT_EQ(panel->changed, 3);

    // The given text wins over the field.
    panel->input = QStringLiteral("ignored");
    runTask(addFileTag(panel, QStringLiteral("sole")));
    EXPECT_TRUE(tagRows().contains(QStringLiteral("7:sole")));
    EXPECT_EQ(useCount(QStringLiteral("ignored")), std::nullopt);
}

// Suggestions: most used first, ties by code point (capitals first), empty tags left out.
TEST_F(FileTagsTest, SuggestionsComeByUseThenCodePoint)
{
    exec(QStringLiteral(
        "INSERT INTO tag_dictionary (tag, use_count) VALUES ('beta', 1), ('alpha', 2), ('Zeta', 2), ('', 5)"));
    runTask(loadTagSuggestions(panel));
    EXPECT_EQ(
        panel->suggestions, (QStringList{QStringLiteral("Zeta"), QStringLiteral("alpha"), QStringLiteral("beta")}));

    panel->open = false;
    exec(QStringLiteral("DELETE FROM tag_dictionary"));
    runTask(loadTagSuggestions(panel));
    EXPECT_EQ(panel->suggestions.size(), 3); // a closed panel is left alone
}

// The description is stored trimmed, blanks as the empty text (not NULL).
TEST_F(FileTagsTest, DescriptionIsStoredTrimmed)
{
    struct Row {
        const char *name;
        QString typed;
        QString stored;
    };
    const Row table[] = {
        {"blanks only", QStringLiteral("  "), QString()},
        {"trailing blank", QStringLiteral("Tramonto "), QStringLiteral("Tramonto")},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        panel->description = row.typed;
        runTask(saveFileDescription(panel));
        const ResultRow stored = rows(QStringLiteral("SELECT description FROM files WHERE id = 7")).at(0);
        ASSERT_TRUE(readOptionalColumn<QString>(stored, u"description").has_value());
        EXPECT_EQ(readColumn<QString>(stored, u"description"), row.stored);
    }
    EXPECT_EQ(panel->changed, 2);
}

// A tag over 1 KiB or a description over 64 KiB (in UTF-8) is refused: nothing stored,
// nothing shown, nothing refreshed; at the bound it is kept.
TEST_F(FileTagsTest, TextsOverTheirBoundsAreRefused)
{
    const QString widestTag = QString(341, QChar(0x20AC)) + QStringLiteral("x"); // 1024 bytes
    const QString overTag = QString(342, QChar(0x20AC)); // 1026 bytes
    add(overTag);
    add(QString(1025, QLatin1Char('t')));
    EXPECT_EQ(tagRows(), QStringList{});
    EXPECT_EQ(panel->chips, QStringList{});
    EXPECT_EQ(panel->changed, 0);
    add(widestTag);
    EXPECT_EQ(tagRows(), QStringList{QStringLiteral("7:") + widestTag});

    panel->description = QString(65537, QLatin1Char('d'));
    runTask(saveFileDescription(panel));
    EXPECT_EQ(rows(QStringLiteral("SELECT COALESCE(description, 'none') AS d FROM files WHERE id = 7"))
                  .at(0)
                  .values()
                  .front()
                  .displayText(),
        QStringLiteral("none"));
    EXPECT_EQ(panel->changed, 1);
    panel->description = QString(65536, QLatin1Char('d'));
    runTask(saveFileDescription(panel));
    EXPECT_EQ(panel->changed, 2);
}

// A failing statement ends the operation: no chip, no cleared field, no pin refresh.
TEST_F(FileTagsTest, FailingStatementLeavesThePanelAsItWas)
{
    exec(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON tag_dictionary BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    panel->input = QStringLiteral("mare");
    EXPECT_THROW(runTask(addFileTag(panel)), CatalogueError);
    EXPECT_TRUE(panel->chips.isEmpty());
    EXPECT_EQ(panel->input, QStringLiteral("mare"));
    EXPECT_EQ(panel->changed, 0);
}

// A file deleted meanwhile gets no row, no count and no chip.
TEST_F(FileTagsTest, DeletedFileGetsNothing)
{
    exec(QStringLiteral("DELETE FROM files WHERE id = 7"));
    add(QStringLiteral("x"));
    EXPECT_TRUE(tagRows().isEmpty());
    EXPECT_EQ(useCount(QStringLiteral("x")), std::nullopt);
    EXPECT_TRUE(panel->chips.isEmpty());
}

// Two additions started together: one chip, one row, counted twice.
TEST_F(FileTagsTest, TwoQuickAdditionsShowOneChip)
{
    panel->input = QStringLiteral("y");
    QCoro::Task<> first = addFileTag(panel);
    QCoro::Task<> second = addFileTag(panel);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(panel->chips, QStringList{QStringLiteral("y")});
    EXPECT_EQ(tagRows(), QStringList{QStringLiteral("7:y")});
    EXPECT_EQ(useCount(QStringLiteral("y")), 2);
}

// An operation held at its statement while the panel moves to another file, or closes, writes its row and draws
// nothing.
TEST_F(FileTagsTest, OperationHeldWhilePanelMovesOrCloses)
{
    struct Row {
        const char *name;
        bool removal;
        bool close;
        QStringList chipsOfB; // what B shows when the panel moves there
        QStringList rowsAfter;
    };
    const Row table[] = {
        {"addition, moved to B", false, false, {QStringLiteral("b")}, {QStringLiteral("7:z")}},
        {"addition, closed", false, true, {}, {QStringLiteral("7:z")}},
        {"removal, moved to B", true, false, {QStringLiteral("z")}, {QStringLiteral("9:z")}},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        exec(QStringLiteral("DELETE FROM tags"));
        panel = std::make_shared<RecordingPanel>(*db, kHashA);
        if (row.removal) {
            exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (7, 'z'), (9, 'z')"));
            panel->chips = QStringList{QStringLiteral("z")};
        }
        panel->input = QStringLiteral("z");
        // Another job's open transaction holds every statement of the operation.
        std::unique_ptr<TransactionHandle> holder = runTask(TransactionHandle::begin(*db));
        QCoro::Task<> operation = row.removal ? removeFileTag(panel, QStringLiteral("z")) : addFileTag(panel);
        if (row.close)
            panel->open = false;
        else
            panel->show(kHashB, row.chipsOfB);
        runTask(holder->commit());
        runTask(std::move(operation));
        EXPECT_EQ(tagRows(), row.rowsAfter);
        // A's addition never shows on B, A's removal never takes B's chip; a closed panel is not drawn.
        EXPECT_EQ(panel->chips, row.close ? QStringList{} : row.chipsOfB);
        EXPECT_EQ(panel->changed, 1);
    }
}
