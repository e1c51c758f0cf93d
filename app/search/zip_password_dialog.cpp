/*
 * Shows the password dialog of a ZIP export or import and returns the typed text through a
 * coroutine. On export it rates the text as it changes, and the primary button asks for
 * confirmation when the rating is low. The ways to close with a text meet in closeWith, which
 * stores the answer before accepting; cancelling leaves the answer unset, and that is how the
 * coroutine tells it from an empty password.
 */
#include "search/zip_password_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "search/zip_password.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// Return in the field must close with its text, not press a button: Qt presses
// the default (or an auto-default) button on Return.
void neverDefault(QPushButton *button)
{
    button->setAutoDefault(false);
    button->setDefault(false);
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

QCoro::Task<std::optional<QString>> showZipPasswordDialog(
    QObject *uiContext, bool exporting, ZipPasswordColours colours)
{
    auto *dialog = new ZipPasswordDialog(exporting, std::move(colours), qobject_cast<QWidget *>(uiContext));
    // The cast holds because the dialog passed in is the one created above. An empty password is
    // wrapped in a QVariant like any other text, so only an unset answer becomes nullopt and
    // counts as cancelled.
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog, [](QDialog &d) -> std::optional<QVariant> {
        const std::optional<QString> answer = static_cast<ZipPasswordDialog &>(d).answer();
        if (!answer)
            return std::nullopt;
        return QVariant(*answer);
    });
    const std::optional<QVariant> answer = co_await std::move(shown);
    if (!answer)
        co_return std::nullopt;
    co_return answer->toString();
}

// The buttons only set the dialog's result; ZipPasswordDialog::onPrimary reads it from the
// finished signal.
WeakPasswordQuestion::WeakPasswordQuestion(const QColor &proceedColour, QWidget *parent)
    : QDialog(parent)
{
    const AppLocalizations &t = currentTexts();
    setWindowTitle(t.weakPasswordText());
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(
        QStringLiteral("La password è vuota o debole.\nIl file ZIP sarà poco protetto.\n\nVuoi procedere comunque?"),
        this));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_change = new QPushButton(t.changeText(), this);
    m_proceed = new QPushButton(t.proceedText(), this);
    m_proceed->setStyleSheet(QStringLiteral("background: %1; color: black;").arg(proceedColour.name()));
    neverDefault(m_change);
    neverDefault(m_proceed);
    buttons->addWidget(m_change);
    buttons->addWidget(m_proceed);
    layout->addLayout(buttons);
    connect(m_change, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_proceed, &QPushButton::clicked, this, &QDialog::accept);
}

// The strength label exists only on export, and showStrength dereferences it, so both the call and
// the connection have to stay inside the export branch.
ZipPasswordDialog::ZipPasswordDialog(bool exporting, ZipPasswordColours colours, QWidget *parent)
    : QDialog(parent)
    , m_exporting(exporting)
    , m_colours(std::move(colours))
{
    const AppLocalizations &t = currentTexts();
    setModal(true);
    setWindowTitle(exporting ? QStringLiteral("Password di protezione") : QStringLiteral("Password del backup"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(
        plainLabel(exporting ? QStringLiteral("Lascia vuota per un ZIP senza protezione (non consigliato).\n"
                                              "Conserva la password: senza di essa non potrai importare.")
                             : QStringLiteral("Inserisci la password usata durante l'esportazione.\n"
                                              "Lascia vuota se il backup non era protetto."),
            this));
    m_field = new QLineEdit(this);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    m_field->setPlaceholderText(QStringLiteral("Password… (vuota = nessuna cifratura)"));
    layout->addWidget(m_field);
    if (exporting) {
        m_strength = plainLabel(QString(), this);
        layout->addWidget(m_strength);
        // textChanged fires only on a change, so the rating of the empty field is shown by hand at
        // the start.
        showStrength(QString());
        connect(m_field, &QLineEdit::textChanged, this, &ZipPasswordDialog::showStrength);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancel = new QPushButton(t.cancelText(), this);
    m_primary = new QPushButton(exporting ? QStringLiteral("Esporta") : QStringLiteral("Importa"), this);
    neverDefault(m_cancel);
    neverDefault(m_primary);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_primary);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_primary, &QPushButton::clicked, this, &ZipPasswordDialog::onPrimary);
    // Return goes straight to closeWith, so the text is taken at any strength and the
    // weak-password question is not asked.
    connect(m_field, &QLineEdit::returnPressed, this, [this] { closeWith(m_field->text()); });
}

// The level is used as an index into the four colours, so zipPasswordStrength has to stay within 0
// to 3.
void ZipPasswordDialog::showStrength(const QString &text)
{
    const ZipPasswordStrength strength = zipPasswordStrength(text);
    m_strength->setText(strength.label);
    m_strength->setStyleSheet(QStringLiteral("color: %1;").arg(m_colours.levels[size_t(strength.level)].name()));
}

// An import closes with any text, since the password was chosen earlier. On export, "abcdefg1"
// rates 2 and closes at once, while "abcdefgh" rates 1 and opens the question. Another click while
// the question is open does nothing.
void ZipPasswordDialog::onPrimary()
{
    if (m_question)
        return;
    const QString text = m_field->text();
    if (!m_exporting || zipPasswordStrength(text).level >= 2) {
        closeWith(text);
        return;
    }
    m_question = new WeakPasswordQuestion(m_colours.proceed, this);
    // finished arrives for either answer. The question is still emitting its signal here, so it is
    // released with deleteLater() rather than deleted, and the pointer is cleared so the primary
    // button can ask again. After a refusal the password dialog stays open with its text.
    connect(m_question, &QDialog::finished, this, [this](int result) {
        m_question->deleteLater();
        m_question = nullptr;
        if (result == QDialog::Accepted)
            closeWith(m_field->text());
    });
    // open() returns at once instead of running a nested event loop; the outcome is handled in the
    // connection above.
    m_question->open();
}

// Once the dialog is hidden, a further request is ignored, so it can't change the answer or accept
// twice. The answer is set before accept() because the callback in showZipPasswordDialog reads it
// when the dialog closes.
void ZipPasswordDialog::closeWith(const QString &text)
{
    if (!isVisible())
        return;
    m_answer = text;
    accept();
}

} // namespace corvanta
