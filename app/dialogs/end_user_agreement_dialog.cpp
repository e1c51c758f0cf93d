/*
 * Builds the agreement dialog, waits for its answer and registers the function as the agreement
 * presenter when the library loads. Accepting is the one button that closes the dialog; declining
 * only runs the caller's callback. A small event filter ties the dialog's visibility to the main
 * window until the answer is given, using a dynamic property on the dialog as the shared flag.
 */
#include "dialogs/end_user_agreement_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "dialogs/dialogs_part.h"
#include "dialogs/end_user_agreement.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

const QSize kTextArea(560, 420);
constexpr int kTextPixels = 12;
constexpr int kLineHeightPercent = 150;

// A dialog is a window of its own: it stays on screen when the main window hides to
// the tray, and does not come back with it. This keeps the two together.
class FollowWindow final : public QObject {
public:
    // Parented to the dialog, so the filter goes away with it, and Qt drops a destroyed filter
    // from the window by itself.
    FollowWindow(QWidget *window, QDialog *dialog)
        : QObject(dialog)
        , m_dialog(dialog)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Once the answer is in, window events are ignored; otherwise showing the window again
        // could bring an answered dialog back on screen.
        if (m_dialog && !m_dialog->property("corvantaAnswered").toBool()) {
            if (event->type() == QEvent::Hide)
                m_dialog->hide();
            else if (event->type() == QEvent::Show)
                m_dialog->show();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QDialog> m_dialog;
};

QTextEdit *agreementText(QWidget *parent)
{
    auto *text = new QTextEdit(parent);
    text->setObjectName(QStringLiteral("agreementText"));
    text->setReadOnly(true);
    text->setAcceptRichText(false);
    text->setFixedSize(kTextArea);
    QFont font = text->font();
    font.setPixelSize(kTextPixels);
    text->document()->setDefaultFont(font);
    text->setPlainText(endUserAgreementText());
    QTextCursor cursor(text->document());
    // Line height belongs to the text blocks, so it is merged after the text is set. This cursor
    // is separate from the visible one, so the selection does not show.
    cursor.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(kLineHeightPercent, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(spacing);
    text->moveCursor(QTextCursor::Start);
    return text;
}

} // namespace

QCoro::Task<std::optional<bool>> showEndUserAgreementDialog(QObject *uiContext, std::function<void()> onDecline)
{
    QWidget *parent = qobject_cast<QWidget *>(uiContext);
    QWidget *window = parent ? parent->window() : nullptr;
    const AppLocalizations &t = currentTexts();
    auto *dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("endUserAgreementDialog"));
    dialog->setWindowTitle(t.licenseAgreementText());
    setDismissible(*dialog, false);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(agreementText(dialog));
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *decline = buttons->addButton(t.iDeclineText(), QDialogButtonBox::RejectRole);
    decline->setObjectName(QStringLiteral("decline"));
    // Without this, moving the focus to the decline button would make it the default and Enter
    // would press it instead of accept.
    decline->setAutoDefault(false);
    decline->setStyleSheet(QStringLiteral("color: #e5484d;"));
    QPushButton *accept = buttons->addButton(t.iAcceptText(), QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("accept"));
    accept->setDefault(true);
    column->addWidget(buttons);
    // The button box's rejected signal is not connected, so the reject role affects only placement
    // and the dialog stays open. An empty callback is allowed.
    QObject::connect(decline, &QPushButton::clicked, dialog, [onDecline = std::move(onDecline)] {
        if (onDecline)
            onDecline();
    });
    QObject::connect(accept, &QPushButton::clicked, dialog, [dialog] {
        // The flag has to be set before closing, so that FollowWindow already stands back when the
        // dialog hides.
        dialog->setProperty("corvantaAnswered", true);
        closeDialogTrue(*dialog);
    });
    // With no window there is nothing to follow, and the dialog is shown without a parent.
    if (window)
        new FollowWindow(window, dialog);
    QCoro::Task<std::optional<bool>> showing = showDialog<bool>(dialog);
    std::optional<bool> answer = co_await std::move(showing);
    co_return answer;
}

namespace {

// Registered when the library loads, as the other dialogs are.
const bool registered = [] {
    setAgreementPresenter(showEndUserAgreementDialog);
    return true;
}();

} // namespace

} // namespace corvanta
