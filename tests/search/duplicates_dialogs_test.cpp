/*
 * Drives two dialogs of the duplicate search as real Qt windows opened through
 * duplicatesScreens(): the progress dialog and the notice that nothing was found. Each test polls
 * with spinUntil until the dialog is visible under its object name, then reads and presses its
 * child widgets, which are also found by object name. Renaming one of those objects therefore
 * fails the look-up here.
 */
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "kit/dialog_lookup.h"
#include "kit/run_task.h"
#include "search/duplicates_screens.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

// The search's progress dialog stays through Escape and its close button, shows the
// phase as plain text, and goes only when the finder closes it.
TEST(DuplicatesDialogs, ProgressClosesOnlyFromTheFinder)
{
    QWidget window;
    window.show();
    // The phase holds markup because Qt's automatic text format would show it as bold; the label's
    // format is checked below.
    std::unique_ptr<DuplicatesProgressDialog> progress
        = duplicatesScreens()->openProgress(&window, QStringLiteral("<b>uno</b>"));
    QDialog *dialog = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (dialog = visibleDialog(QStringLiteral("duplicatesProgressDialog"))) != nullptr; }));
    auto *phase = dialog->findChild<QLabel *>(QStringLiteral("duplicatesPhase"));
    ASSERT_NE(phase, nullptr);
    EXPECT_EQ(phase->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog->findChildren<QPushButton *>().isEmpty());

    // Pending events run before visibility is read, so a hide that was merely queued would still
    // be caught.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    QApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());

    progress->setPhase(QStringLiteral("due"));
    EXPECT_EQ(phase->text(), QStringLiteral("due"));
    progress->close();
    EXPECT_TRUE(spinUntil([] { return visibleDialog(QStringLiteral("duplicatesProgressDialog")) == nullptr; }));
}

// The notice's title and body; its OK ends the wait.
TEST(DuplicatesDialogs, NoDuplicatesNoticeClosesWithOk)
{
    QWidget window;
    window.show();
    bool closed = false;
    // The captures live in the lambda object, not in the coroutine's frame, so show and closed
    // must both outlive the suspended task.
    auto show = [&]() -> QCoro::Task<> {
        const std::shared_ptr<DuplicatesScreens> screens = duplicatesScreens();
        QCoro::Task<> notice = screens->showNoDuplicates(&window);
        co_await std::move(notice);
        closed = true;
    };
    QCoro::Task<> running = show();
    QDialog *dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = visibleDialog(QStringLiteral("noDuplicatesDialog"))) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), currentTexts().noDuplicatesFoundText());
    QStringList texts;
    for (QLabel *label : dialog->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(noDuplicatesBodyText()));
    auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("noDuplicatesOk"));
    ASSERT_NE(ok, nullptr);
    ok->click();
    EXPECT_TRUE(spinUntil([&] { return closed; }));
}
