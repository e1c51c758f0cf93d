/*
 * Checks the agreement text as a string, then the dialog that shows it over a window. The dialog's
 * function returns a task and takes a callback for declining; the test keeps the task, drives the
 * dialog by key, close and clicks, and waits for the answer only after accepting.
 */
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "dialogs/end_user_agreement.h"
#include "dialogs/end_user_agreement_dialog.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

using namespace corvanta;

namespace {

// Finds the dialog by object name, since the caller gets only the task. Null means no top-level
// widget has that name, or the first that has it is no QDialog.
QDialog *agreementDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("endUserAgreementDialog"))
            return qobject_cast<QDialog *>(w);
    }
    return nullptr;
}

} // namespace

// The text opens with its heading, product line and rule, then the ten sections in order.
TEST(EndUserAgreement, HeadingsInOrder)
{
    const QString text = endUserAgreementText();
    // Blank lines are dropped, so they cannot shift the three indexes used below.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("CONTRATTO DI LICENZA PER L'UTENTE FINALE"));
    EXPECT_EQ(lines[1], QStringLiteral("Corvanta \u2014 versione corrente"));
    EXPECT_FALSE(lines[2].isEmpty());
    // Builds a line of equal length from U+2500 alone, which checks each character without fixing
    // the length.
    EXPECT_EQ(lines[2], QString(lines[2].size(), QChar(0x2500)));
    EXPECT_EQ(endUserAgreementHeadings(),
        QStringList({QStringLiteral("1. ACCETTAZIONE"), QStringLiteral("2. LICENZA D'USO"),
            QStringLiteral("3. RESTRIZIONI"), QStringLiteral("4. DATI PERSONALI E PRIVACY"),
            QStringLiteral("5. ESCLUSIONE DI GARANZIA"), QStringLiteral("6. LIMITAZIONE DI RESPONSABILITÀ"),
            QStringLiteral("7. AGGIORNAMENTI E MODIFICHE"), QStringLiteral("8. RISOLUZIONE"),
            QStringLiteral("9. LEGGE APPLICABILE"), QStringLiteral("10. CONTATTI")}));
    EXPECT_FALSE(text.contains(QLatin1String("{contatto}")));
}

// Escape and the close button leave it open; decline runs the window's close and keeps it
// open, hidden and shown with the window; accept answers true. The text is the same in
// every language.
TEST(EndUserAgreement, DialogFollowsWindowAndAnswersOnAcceptOnly)
{
    QMainWindow window;
    window.show();
    int declines = 0;
    // QCoro tasks start at once, so the dialog exists before anything awaits it. The callback
    // refers to the window and the counter, which must outlive the task.
    QCoro::Task<std::optional<bool>> asking = showEndUserAgreementDialog(&window, [&] {
        ++declines;
        window.hide();
    });
    QDialog *dialog = agreementDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), currentTexts().licenseAgreementText());
    auto *text = dialog->findChild<QTextEdit *>(QStringLiteral("agreementText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size(), QSize(560, 420));
    EXPECT_EQ(text->toPlainText(), endUserAgreementText());

    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());

    dialog->findChild<QPushButton *>(QStringLiteral("decline"))->click();
    EXPECT_EQ(declines, 1);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(dialog->isVisible());
    window.show();
    EXPECT_TRUE(dialog->isVisible());

    dialog->findChild<QPushButton *>(QStringLiteral("accept"))->click();
    // The task can only be moved; waitFor() runs an event loop until it finishes.
    const std::optional<bool> answer = QCoro::waitFor(std::move(asking));
    EXPECT_EQ(answer, std::optional<bool>(true));
}
