/*
 * Exercises the real dialogs behind the update, disk access and log presenters: each is opened
 * over a small window, found by object name among the top-level widgets and operated through its
 * own buttons. The two question dialogs are coroutines, so their tests start them detached, click,
 * and turn the event loop until the callback has stored the answer. The progress and log dialogs
 * are checked directly after each call.
 */
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "kit/run_task.h"
#include "shell/log_viewer.h"
#include "shell/shell_dialogs.h"
#include "shell/update_dialogs.h"

namespace corvanta {
namespace {

// Hidden widgets are skipped because a dialog closed in an earlier round may still exist under the
// same name. The result is null when nothing matches or the match is not a T.
template<typename T>
T *findTopLevel(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            return qobject_cast<T *>(widget);
    }
    return nullptr;
}

// The progress dialog closes only by its cancel button or the program; the bar runs
// without a value until the transfer knows its length.
TEST(UpdateProgressDialog, OnlyCancelOrTheProgramCloseIt)
{
    QWidget window;
    window.show();
    int cancels = 0;
    std::unique_ptr<UpdateProgressView> view = updateProgressPresenter()(
        &window, QStringLiteral("Downloading a.deb"), QStringLiteral("Cancel"), [&] { ++cancels; });
    auto *dialog = findTopLevel<QDialog>(QStringLiteral("updateProgressDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Downloading a.deb"));
    auto *bar = dialog->findChild<QProgressBar *>();
    ASSERT_NE(bar, nullptr);
    // QProgressBar shows a busy indicator when its minimum and maximum are both 0; the first
    // setPerMille() below has to switch the range to 1000.
    EXPECT_EQ(bar->maximum(), 0) << "no value yet";

    view->setPerMille(400);
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 400);
    view->setPerMille(1000);
    EXPECT_EQ(bar->value(), 1000);

    QTest::keyClick(dialog, Qt::Key_Escape);
    QCloseEvent close;
    // sendEvent delivers at once, so the visibility check below already sees the outcome.
    QApplication::sendEvent(dialog, &close);
    EXPECT_TRUE(dialog->isVisible()) << "Escape and the close button do nothing";
    EXPECT_EQ(cancels, 0);

    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    view->close();
    // The dialog is still read after close(), so closing must hide it without deleting it
    // immediately.
    EXPECT_FALSE(dialog->isVisible());
}

// The offer shows the feed's notes as plain text; its buttons answer false and true.
TEST(UpdateQuestionDialog, PlainTextAndAnswers)
{
    QWidget window;
    window.show();
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accept" : "later");
        bool answered = false;
        std::optional<bool> answer;
        // The callback writes to locals of this round by reference, so the round must not end
        // normally before `answered` is true.
        runDetached(&window,
            updateQuestionPresenter()(&window,
                UpdateQuestion{QStringLiteral("New Corvanta version"), QStringLiteral("<img src=x>"),
                    QStringLiteral("Later"), QStringLiteral("Download")}),
            std::function<void(std::optional<bool>)>([&](std::optional<bool> a) {
                answer = a;
                answered = true;
            }));
        auto *box = findTopLevel<QMessageBox>(QStringLiteral("updateQuestionDialog"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // With automatic format detection this text would be taken for markup and rendered as an
        // image, not shown as written.
        EXPECT_EQ(box->text(), QStringLiteral("<img src=x>"));
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == (accept ? QStringLiteral("Download") : QStringLiteral("Later")))
                button->click();
        }
        ASSERT_TRUE(testing::spinUntil([&] { return answered; }));
        // Comparing optionals keeps "Later" apart from no answer: an empty optional does not equal
        // one holding false.
        EXPECT_EQ(answer, std::optional<bool>(accept));
    }
}

// The full-disk-access prompt answers for each of its buttons, and none when the
// window goes first.
TEST(FullDiskAccessDialog, AnswersItsButtons)
{
    QWidget window;
    window.show();
    WidgetShellPrompts prompts(&window);
    for (const int pick : {0, 1}) {
        SCOPED_TRACE(pick == 1 ? "open settings" : "later");
        bool answered = false;
        std::optional<bool> answer;
        runDetached(
            &window, prompts.askFullDiskAccess(), std::function<void(std::optional<bool>)>([&](std::optional<bool> a) {
                answer = a;
                answered = true;
            }));
        auto *box = findTopLevel<QMessageBox>(QStringLiteral("fullDiskAccessDialog"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        for (QAbstractButton *button : box->buttons()) {
            // Chosen by role, not by label, so the wording can change without breaking the test.
            const bool accepts = box->buttonRole(button) == QMessageBox::AcceptRole;
            if (accepts == (pick == 1)) {
                button->click();
                // Stops after one click: for pick 0 any button without the accept role qualifies,
                // and a second click would reach a box already answered.
                break;
            }
        }
        ASSERT_TRUE(testing::spinUntil([&] { return answered; }));
        EXPECT_EQ(answer, std::optional<bool>(pick == 1));
    }
}

// The viewer shows the lines as selectable plain text in a 700 x 400 box, scrolled to the newest.
TEST(LogViewerDialog, OpensAtTheLastLine)
{
    // The setter is the way to read the current presenter: an empty one is swapped in, then the
    // original goes straight back, leaving the global state as it was.
    LogViewerPresenter presenter = setLogViewerPresenter({});
    setLogViewerPresenter(presenter);
    QWidget window;
    window.show();
    QStringList lines;
    for (int i = 1; i <= 150; ++i)
        lines << QStringLiteral("<b>line %1</b>").arg(i);
    presenter(&window,
        LogViewerContent{QStringLiteral("Diagnostic log (last 150 lines)"), lines.join('\n'), QStringLiteral("Close")});
    auto *dialog = findTopLevel<QDialog>(QStringLiteral("logViewerDialog"));
    ASSERT_NE(dialog, nullptr);
    // Size and scroll range are settled only once the window has been laid out and shown, so the
    // checks below wait for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto *text = dialog->findChild<QPlainTextEdit *>(QStringLiteral("logText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size(), QSize(700, 400));
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(text->font().pointSize(), 11);
    EXPECT_EQ(text->toPlainText(), lines.join('\n')) << "markup stays text";
    QScrollBar *scroll = text->verticalScrollBar();
    // Proves that the 150 lines overflow the box; without overflow the next check would compare 0
    // with 0 and pass wherever the viewer opened.
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("Close"))
            button->click();
    }
    EXPECT_FALSE(dialog->isVisible());
}

} // namespace
} // namespace corvanta
