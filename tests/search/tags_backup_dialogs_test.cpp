/*
 * Opens the two tags-backup dialogs and answers them with a simulated key press or button click.
 * Each test starts a coroutine that awaits its dialog, looks the open dialog up by name, checks
 * its content and then answers it. It spins the event loop until the coroutine has written its
 * result into a local variable, and only then completes the task.
 */
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "kit/dialog_lookup.h"
#include "kit/run_task.h"
#include "search/tags_backup_dialogs.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The comparison is exact, so a mnemonic ampersand would count as part of the label. Null means no
// match, which the callers assert on before clicking.
QPushButton *buttonWithText(QDialog &dialog, const QString &text)
{
    for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

// The export option answers "export", the import option "import", Escape none.
TEST(TagsBackupDialogs, ChooserAnswers)
{
    const AppLocalizations &t = currentTexts();
    struct Row {
        const char *name;
        QString button; // empty: Escape
        std::optional<QString> answer;
    };
    const Row rows[] = {
        {"export", t.exportTagsAndTitlesText(), QStringLiteral("export")},
        {"import", t.importTagsAndTitlesText(), QStringLiteral("import")},
        {"escape", QString(), std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The outer optional tells whether the coroutine has finished, the inner one is the
        // dialog's answer. Escape gives an engaged outer holding nullopt, which a single optional
        // could not tell from still waiting.
        std::optional<std::optional<QString>> answer;
        auto run = [&]() -> QCoro::Task<> {
            QCoro::Task<std::optional<QString>> shown = showTagsBackupChooserDialog(nullptr);
            answer = co_await std::move(shown);
        };
        // A QCoro task starts at once and runs to its first suspension, so the dialog can be
        // looked up next. The coroutine reaches its captures through the lambda, so `run` must
        // outlive the task.
        QCoro::Task<> task = run();
        QDialog *dialog = waitForDialog(QStringLiteral("tagsBackupChooser"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), t.tagsAndTitlesText());
        if (row.button.isEmpty()) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            QPushButton *button = buttonWithText(*dialog, row.button);
            ASSERT_NE(button, nullptr);
            button->click();
        }
        ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
        runTask(std::move(task));
        EXPECT_EQ(*answer, row.answer);
    }
}

// The message shows outside text as plain text and its OK button closes it.
TEST(TagsBackupDialogs, MessageIsPlainAndClosesOnOk)
{
    bool done = false;
    // Qt's automatic format detection would take this for rich text. The label returns the same
    // string in either format, so only the textFormat check proves that it is not rendered.
    const QString text = QStringLiteral("<img src=\"/etc/passwd\">");
    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<> shown = showTagsBackupMessage(nullptr, QStringLiteral("Titolo"), text);
        co_await std::move(shown);
        done = true;
    };
    QCoro::Task<> task = run();
    QDialog *dialog = waitForDialog(QStringLiteral("tagsBackupMessage"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Titolo"));
    QLabel *label = dialog->findChild<QLabel *>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), text);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QPushButton *ok = buttonWithText(*dialog, QStringLiteral("OK"));
    ASSERT_NE(ok, nullptr);
    ok->click();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    runTask(std::move(task));
}
