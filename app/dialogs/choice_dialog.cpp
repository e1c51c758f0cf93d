/*
 * Builds a question with a row of buttons and reports the chosen one as an index.
 * buildChoiceDialog lays out the texts and connects each button to closeDialogWith, and reject()
 * sends the escape choice the same way. showChoiceDialog then opens the dialog and awaits that
 * index, so a click and Escape reach the caller alike.
 */
#include "dialogs/choice_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"

namespace corvanta {
namespace {

constexpr char kDanger[] = "#d32f2f";

class ChoiceDialog final : public QDialog {
public:
    ChoiceDialog(QWidget *parent, int escapeChoice)
        : QDialog(parent)
        , m_escape(escapeChoice)
    { }

    // QDialog brings both Escape and the window's close button here. The base version is not
    // called, so with -1 the dialog stays open; closeDialogWith ends in done(), which does not
    // come back to reject().
    void reject() override
    {
        if (m_escape >= 0)
            closeDialogWith(*this, m_escape);
    }

private:
    int m_escape;
};

// A wrapped text of a fixed width as tall as its lines (a layout of fixed size would
// size it by its unwrapped hint).
void fitWrapped(QLabel *label, int width)
{
    // Applies the style's font first; the height would otherwise be measured with the wrong one.
    label->ensurePolished();
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
}

QLabel *plainLabel(const QString &text, int width, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Names of files and disks stand in these texts: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fitWrapped(label, width);
    return label;
}

} // namespace

QDialog *buildChoiceDialog(QWidget *parent, const ChoiceDialogContent &content)
{
    auto *dialog = new ChoiceDialog(parent, content.escapeChoice);
    dialog->setObjectName(content.objectName);
    dialog->setWindowTitle(content.title);
    auto *column = new QVBoxLayout(dialog);
    // Ties the window to its content's size, so the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(plainLabel(content.text, content.textWidth, dialog));
    if (!content.detail.isEmpty()) {
        column->addSpacing(12);
        QLabel *detail = plainLabel(content.detail, content.textWidth, dialog);
        detail->setObjectName(QStringLiteral("detail"));
        QFont small = detail->font();
        small.setPixelSize(12);
        detail->setFont(small);
        detail->setStyleSheet(QStringLiteral("color: grey;"));
        // plainLabel measured the text in the normal font; the 12-pixel one needs a new height.
        fitWrapped(detail, content.textWidth);
        column->addWidget(detail);
    }
    column->addSpacing(8);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton *defaultButton = nullptr;
    for (int i = 0; i < content.choices.size(); ++i) {
        const Choice &choice = content.choices.at(i);
        auto *button = new QPushButton(choice.text, dialog);
        button->setObjectName(choice.objectName);
        // Only the default choice answers Enter, whichever button has the focus.
        button->setAutoDefault(false);
        switch (choice.look) {
        case ChoiceLook::Plain:
            break;
        case ChoiceLook::Flat:
            button->setFlat(true);
            break;
        case ChoiceLook::Emphasised: {
            QFont bold = button->font();
            bold.setBold(true);
            button->setFont(bold);
            break;
        }
        case ChoiceLook::DangerText:
            button->setFlat(true);
            button->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kDanger)));
            break;
        case ChoiceLook::DangerFilled:
            button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; padding: 4px 12px; }")
                                      .arg(QLatin1String(kDanger)));
            break;
        }
        // An index of -1 matches no button, so none becomes the default.
        if (i == content.defaultChoice) {
            button->setDefault(true);
            defaultButton = button;
        }
        // The index is captured by value: the third button always answers 2, whatever its text or
        // look.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, i] { closeDialogWith(*dialog, i); });
        row->addWidget(button);
    }
    column->addLayout(row);
    // With the focus here as well, Space presses the same button as Enter.
    if (defaultButton)
        defaultButton->setFocus();
    // Once shown through showChoiceDialog, the dialog deletes itself after closing; the caller
    // must not delete it again.
    return dialog;
}

// A null dialog answers none at once.
QCoro::Task<std::optional<int>> showChoiceDialog(QDialog *dialog)
{
    QCoro::Task<std::optional<int>> showing = showDialog<int>(dialog);
    const std::optional<int> answer = co_await std::move(showing);
    co_return answer;
}

} // namespace corvanta
