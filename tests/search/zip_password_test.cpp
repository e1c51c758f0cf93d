/*
 * Checks the ZIP password prompt at three levels: the pure strength rating, the dialog with its
 * buttons and keys, and the replaceable presenter behind askZipPassword. The dialog tests go
 * through ask, which starts the coroutine, waits until the window is visible, lets a step act on
 * it and then collects the answer. Throughout, no value means the user backed out, while an empty
 * string is a real answer meaning no password. The presenter is shared state of the process, so
 * the order inside the last test matters.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "search/zip_password.h"
#include "search/zip_password_dialog.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The four colours are indexed by strength level 0 to 3; the export test relies on red for level 0
// and yellow for level 2.
const ZipPasswordColours kColours{{Qt::red, QColor(255, 165, 0), Qt::yellow, Qt::green}, QColor(255, 165, 0)};

// The dialog of the running call (a fresh one each time).
ZipPasswordDialog *openDialog()
{
    // Stays null if no visible dialog turns up while spinning, so callers have to check the
    // result. Hidden dialogs are passed over, as one from an earlier call may still exist after
    // closing.
    ZipPasswordDialog *found = nullptr;
    spinUntil([&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<ZipPasswordDialog *>(widget);
            if (dialog && dialog->isVisible())
                found = dialog;
        }
        return found != nullptr;
    });
    return found;
}

// Runs one call of the dialog; the step acts on it while it is open.
std::optional<QString> ask(bool exporting, const std::function<void(ZipPasswordDialog &)> &step)
{
    // The outer optional tells whether the call has ended, the inner one what it answered. After a
    // cancel the outer holds a value and the inner is empty, so waiting on has_value() works for
    // that case too.
    std::optional<std::optional<QString>> answer;
    // The closure is a named local because a lambda coroutine reads its captures from the closure
    // object, which must outlive the suspended task.
    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<std::optional<QString>> shown = showZipPasswordDialog(nullptr, exporting, kColours);
        answer = co_await std::move(shown);
    };
    QCoro::Task<> task = run();
    ZipPasswordDialog *dialog = openDialog();
    EXPECT_NE(dialog, nullptr);
    // A failing ASSERT inside a step leaves only the step, not the test, so the dialog may then
    // still be open when the wait below begins.
    if (dialog)
        step(*dialog);
    EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
    runTask(std::move(task));
    // A call that never ended also comes back as none; the expectation on the wait is what tells
    // it apart from a cancel.
    return answer.value_or(std::nullopt);
}

} // namespace

// Level and label by code points and the four classes; letters outside A-Z and a-z count as other characters.
TEST(ZipPasswordStrength, LevelsFollowLengthAndClasses)
{
    struct Row {
        const char *name;
        QString password;
        int level;
        QString label;
    };
    const QString strong = QStringLiteral("Robusta ✓");
    // Length comes first: seven characters stay at level 0 even with all four classes. From eight
    // on, one class gives 1 and two give 2. Three classes give 3 at ten characters but only 2 at
    // nine. "àbcdefgh" reaches 2 because à adds the class of other characters. Four emoji and two
    // letters are 6 code points although QString stores them as 10 units, so counting units would
    // wrongly pass the minimum of 8.
    const Row rows[] = {
        {"empty", QString(), 0, QStringLiteral("Nessuna protezione — il file sarà leggibile da chiunque")},
        {"seven of four classes", QStringLiteral("aB3$xyz"), 0, QStringLiteral("Troppo corta (min. 8 caratteri)")},
        {"eight small letters", QStringLiteral("abcdefgh"), 1,
            QStringLiteral("Debole — aggiungi cifre, maiuscole o simboli")},
        {"letters and digits", QStringLiteral("abcd1234"), 2, QStringLiteral("Sufficiente")},
        {"ten of three classes", QStringLiteral("Abcdefgh12"), 3, strong},
        {"nine of three classes", QStringLiteral("Abcdefg12"), 2, QStringLiteral("Sufficiente")},
        {"accented letter is other", QStringLiteral("àbcdefgh"), 2, QStringLiteral("Sufficiente")},
        {"four emoji and two letters are six", QStringLiteral("😀😀😀😀ab"), 0,
            QStringLiteral("Troppo corta (min. 8 caratteri)")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ZipPasswordStrength strength = zipPasswordStrength(row.password);
        EXPECT_EQ(strength.level, row.level);
        EXPECT_EQ(strength.label, row.label);
    }
}

// Export: an empty field shows its strength line and the primary button asks first; "change" keeps the dialog,
// "proceed" answers "".
TEST(ZipPasswordDialogTest, ExportAsksBeforeAWeakPassword)
{
    const std::optional<QString> answer = ask(true, [](ZipPasswordDialog &dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Password di protezione"));
        EXPECT_TRUE(dialog.field()->text().isEmpty());
        EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Password);
        ASSERT_NE(dialog.strengthLabel(), nullptr);
        EXPECT_EQ(
            dialog.strengthLabel()->text(), QStringLiteral("Nessuna protezione — il file sarà leggibile da chiunque"));
        // Taken while the field is empty, since the label's style is replaced as soon as text is
        // set.
        const QString emptyStyle = dialog.strengthLabel()->styleSheet();
        dialog.field()->setText(QStringLiteral("abcd1234"));
        EXPECT_EQ(dialog.strengthLabel()->text(), QStringLiteral("Sufficiente"));
        // Each level draws in its own colour.
        EXPECT_TRUE(emptyStyle.contains(QColor(Qt::red).name()));
        EXPECT_TRUE(dialog.strengthLabel()->styleSheet().contains(QColor(Qt::yellow).name()));
        // Back to an empty field, so the click below meets level 0 and brings up the question.
        dialog.field()->clear();

        dialog.primaryButton()->click();
        ASSERT_NE(dialog.question(), nullptr);
        dialog.question()->changeButton()->click();
        // Lets queued events run before the check, so that closing the question has taken effect
        // and a wrongly closing dialog would show.
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.question(), nullptr);

        dialog.primaryButton()->click();
        ASSERT_NE(dialog.question(), nullptr);
        dialog.question()->proceedButton()->click();
    });
    // A null and an empty QString compare equal, so this accepts "" but fails for a dialog that
    // answered none.
    EXPECT_EQ(answer, QString());
}

// Import: an empty field answers "" at once, without strength line or question.
TEST(ZipPasswordDialogTest, ImportAnswersWithoutQuestion)
{
    const std::optional<QString> answer = ask(false, [](ZipPasswordDialog &dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Password del backup"));
        EXPECT_EQ(dialog.strengthLabel(), nullptr);
        dialog.primaryButton()->click();
        // The dialog is read after the click that answered, so it must not be deleted within that
        // click.
        EXPECT_EQ(dialog.question(), nullptr);
    });
    EXPECT_EQ(answer, QString());
}

// Cancel, Escape and closing answer none on both sides; blanks are kept; Return answers at once, on export without the
// question.
TEST(ZipPasswordDialogTest, AnswersOfEveryWayOut)
{
    struct Row {
        const char *name;
        bool exporting;
        std::function<void(ZipPasswordDialog &)> step;
        std::optional<QString> answer;
    };
    const Row rows[] = {
        {"cancel on export", true, [](ZipPasswordDialog &d) { d.cancelButton()->click(); }, std::nullopt},
        {"escape on import", false, [](ZipPasswordDialog &d) { QTest::keyClick(d.field(), Qt::Key_Escape); },
            std::nullopt},
        {"closed on export", true, [](ZipPasswordDialog &d) { d.close(); }, std::nullopt},
        {"blanks kept", false,
            [](ZipPasswordDialog &d) {
                d.field()->setText(QStringLiteral("  pw  "));
                d.primaryButton()->click();
            },
            QStringLiteral("  pw  ")},
        {"return on a weak export", true,
            [](ZipPasswordDialog &d) {
                // Three characters rate as level 0, so this shows that Return skips the question
                // even at the weakest level.
                d.field()->setText(QStringLiteral("abc"));
                QTest::keyClick(d.field(), Qt::Key_Return);
                EXPECT_EQ(d.question(), nullptr);
            },
            QStringLiteral("abc")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask(row.exporting, row.step), row.answer);
    }
}

// The program registers the dialog for every ZIP archive; without one the call answers none; a set one is used.
TEST(ZipPasswordDialogTest, PresenterSeam)
{
    // The part with the real dialog has to come first, because it uses the presenter registered
    // before this test and the lines further down replace it.
    std::optional<std::optional<QString>> answer;
    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<std::optional<QString>> asking = askZipPassword(nullptr, true);
        answer = co_await std::move(asking);
    };
    QCoro::Task<> task = run();
    ZipPasswordDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // The strength line exists only on export, so its presence shows that the flag reached the
    // dialog.
    ASSERT_NE(dialog->strengthLabel(), nullptr);
    dialog->cancelButton()->click();
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    runTask(std::move(task));
    EXPECT_EQ(*answer, std::nullopt);

    setZipPasswordPresenter(nullptr);
    EXPECT_EQ(runTask(askZipPassword(nullptr, true)), std::nullopt);
    // Answers differently for each side, so getting "i" for false proves that the flag is handed
    // on unchanged.
    setZipPasswordPresenter([](QObject *, bool exporting) -> QCoro::Task<std::optional<QString>> {
        co_return exporting ? QStringLiteral("e") : QStringLiteral("i");
    });
    EXPECT_EQ(runTask(askZipPassword(nullptr, false)), QStringLiteral("i"));
    // Leaves no presenter behind: a later askZipPassword in the same process answers none until
    // one is set again.
    setZipPasswordPresenter(nullptr);
}
