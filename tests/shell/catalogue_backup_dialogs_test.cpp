/*
 * Drives the real backup dialogs through their widgets and checks what their tasks return. A
 * dialog's coroutine is started first, the window is found by its object name, a click, key press
 * or close answers it, and the event loop then runs until the task has ended. The progress window
 * differs: it is held by a handle, and the test checks that user input leaves it visible.
 */
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "kit/dialog_lookup.h"
#include "kit/run_task.h"
#include "shell/catalogue_backup.h"
#include "shell/catalogue_backup_dialogs.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Presses the named button, or Escape, or closes the window.
void answer(QDialog &dialog, const QString &button)
{
    // The angle brackets keep these two gestures apart from the buttons, which are looked up by
    // object name.
    if (button == QLatin1String("<escape>")) {
        QTest::keyClick(&dialog, Qt::Key_Escape);
    } else if (button == QLatin1String("<close>")) {
        dialog.close();
    } else {
        auto *pressed = dialog.findChild<QPushButton *>(button);
        // A missing button fails the test, but the assertion leaves this helper alone; the caller
        // then waits for an answer until its own limit.
        ASSERT_NE(pressed, nullptr);
        pressed->click();
    }
}

// Starts the dialog, answers it and returns the task's result, or a default value if none came;
// the failed expectation has reported that case already.
template<typename T>
T shownAndAnswered(QCoro::Task<T> (*show)(QObject *), const char *objectName, const QString &button)
{
    std::optional<T> result;
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that lives until the task has finished.
    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<T> shown = show(nullptr);
        result = co_await std::move(shown);
    };
    // A QCoro task runs at once up to its first suspension, so the dialog can be looked for before
    // anything awaits the task.
    QCoro::Task<> task = run();
    QDialog *dialog = waitForDialog(QString::fromLatin1(objectName));
    EXPECT_NE(dialog, nullptr);
    if (dialog)
        answer(*dialog, button);
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    runTask(std::move(task));
    return result.value_or(T{});
}

} // namespace

// The chooser answers "export" or "import"; Escape and closing dismiss it.
TEST(CatalogueBackupDialogs, ChooserAnswers)
{
    const std::pair<const char *, std::optional<QString>> rows[] = {
        {"export", QStringLiteral("export")},
        {"import", QStringLiteral("import")},
        {"<escape>", std::nullopt},
        {"<close>", std::nullopt},
    };
    for (const auto &[button, expected] : rows) {
        SCOPED_TRACE(button);
        EXPECT_EQ(
            shownAndAnswered(&showDatabaseBackupChooserDialog, "databaseBackupChooser", QString::fromLatin1(button)),
            expected);
    }
}

// Only "Replace all" confirms; Cancel, Escape and closing do not.
TEST(CatalogueBackupDialogs, RestoreNeedsReplaceAll)
{
    const std::pair<const char *, bool> rows[] = {
        {"replaceAll", true},
        {"cancel", false},
        {"<escape>", false},
        {"<close>", false},
    };
    for (const auto &[button, expected] : rows) {
        SCOPED_TRACE(button);
        EXPECT_EQ(
            shownAndAnswered(&showRestoreDatabaseDialog, "restoreDatabaseConfirmation", QString::fromLatin1(button)),
            expected);
    }
}

// A message shows its text as plain text, never as markup.
TEST(CatalogueBackupDialogs, MessageIsPlainText)
{
    // The path holds something that looks like a tag. text() gives the string back in either
    // format, so the format is checked too.
    const QString text = QStringLiteral("Backup saved to:\n/home/<img src=x>/a.zip");
    QCoro::Task<> task = showDatabaseBackupMessage(nullptr, QStringLiteral("Title"), text);
    QDialog *dialog = waitForDialog(QStringLiteral("databaseBackupMessage"));
    ASSERT_NE(dialog, nullptr);
    auto *label = dialog->findChild<QLabel *>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), text);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The task waits for the dialog to end, so it is dismissed before runTask.
    QTest::keyClick(dialog, Qt::Key_Escape);
    runTask(std::move(task));
}

// The import's progress stays through Escape and the window's close button; only its
// handle ends it.
TEST(CatalogueBackupDialogs, ImportProgressEndsOnlyThroughItsHandle)
{
    std::unique_ptr<CatalogueProgress> progress
        = showCatalogueImportProgress(nullptr, QStringLiteral("Import"), QStringLiteral("Import in progress"));
    // The guarded pointer turns null if the dialog is deleted, which lets the wait below accept a
    // hidden window or a deleted one.
    QPointer<QDialog> dialog = waitForDialog(QStringLiteral("catalogueImportProgress"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(dialog->findChild<QLabel *>(), nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());
    progress->close();
    EXPECT_TRUE(spinUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
    progress.reset();
}
