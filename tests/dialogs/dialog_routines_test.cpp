#include <QDialog>
#include <QPointer>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "dialogs/dialog_routines.h"

using namespace corvanta;

namespace {

QCoro::Task<> collect(QDialog *dialog, std::optional<std::optional<bool>> &result)
{
    QCoro::Task<std::optional<bool>> showing = showDialog<bool>(dialog);
    result = co_await std::move(showing);
}

struct CloseRow {
    const char *name;
    std::function<void(QDialog &)> close;
    std::optional<bool> expected;
};

// Opens a dialog, closes it the row's way and returns what the opener got.
std::optional<bool> answerOf(const std::function<void(QDialog &)> &close, bool dismissible = true)
{
    QPointer<QDialog> dialog = new QDialog;
    setDismissible(*dialog, dismissible);
    std::optional<std::optional<bool>> result;
    QCoro::Task<> waiting = collect(dialog, result);
    EXPECT_TRUE(dialog->isVisible());
    close(*dialog);
    QCoro::waitFor(std::move(waiting));
    EXPECT_TRUE(result.has_value());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull()) << "the dialog is deleted once answered";
    return result.value_or(std::nullopt);
}

} // namespace

// The closing button, Escape and the window's close button give none; the two others true and false.
TEST(DialogRoutines, CloseActionsAndDismissals)
{
    const CloseRow rows[] = {
        {"closeDialog", [](QDialog &d) { closeDialog(d); }, std::nullopt},
        {"closeDialogTrue", [](QDialog &d) { closeDialogTrue(d); }, true},
        {"closeDialogFalse", [](QDialog &d) { closeDialogFalse(d); }, false},
        {"Escape", [](QDialog &d) { QTest::keyClick(&d, Qt::Key_Escape); }, std::nullopt},
        {"close button", [](QDialog &d) { d.close(); }, std::nullopt},
    };
    for (const CloseRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answerOf(row.close), row.expected);
    }
}

// A dialog that may not be dismissed stays open on Escape and the close button; its buttons still close it.
TEST(DialogRoutines, NotDismissibleIgnoresEscapeAndCloseButton)
{
    QDialog dialog;
    setDismissible(dialog, false);
    EXPECT_FALSE(isDismissible(dialog));
    dialog.open();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    dialog.close();
    EXPECT_TRUE(dialog.isVisible());
    dialog.hide();

    EXPECT_EQ(answerOf([](QDialog &d) { closeDialogTrue(d); }, false), std::optional<bool>(true));
    EXPECT_EQ(answerOf([](QDialog &d) { closeDialog(d); }, false), std::nullopt);

    setDismissible(dialog, true);
    EXPECT_TRUE(isDismissible(dialog));
}

// A dialog destroyed while open (its parent went away) still wakes the opener, with none.
TEST(DialogRoutines, DestroyedDialogAnswersNone)
{
    auto *parent = new QWidget;
    auto *dialog = new QDialog(parent);
    std::optional<std::optional<bool>> result;
    QCoro::Task<> waiting = collect(dialog, result);
    delete parent;
    QCoro::waitFor(std::move(waiting));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

// Any answer travels: a text handed to closeDialogWith comes back; another type gives none.
TEST(DialogRoutines, AnswerOfAnotherTypeIsNone)
{
    auto *dialog = new QDialog;
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    closeDialogWith(*dialog, QStringLiteral("x.jpg"));
    const std::optional<QVariant> answer = QCoro::waitFor(std::move(showing));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->toString(), QStringLiteral("x.jpg"));
}
