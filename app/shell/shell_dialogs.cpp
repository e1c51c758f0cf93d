/*
 * Builds the message boxes shown at start-up and registers the ZIP password dialog with the search
 * code. The disk access question is awaited and yields the user's choice, while the error boxes
 * open without blocking and report back through a callback. Text is shown as plain text, so markup
 * characters in an error reason appear literally.
 */
#include "shell/shell_dialogs.h"

#include <QMessageBox>
#include <QPushButton>

#include "dialogs/dialog_routines.h"
#include "search/zip_password.h"
#include "search/zip_password_dialog.h"
#include "shell/shell_texts.h"
#include "shell/theme_palette.h"

namespace corvanta {

// The parent is held in a QPointer, which turns null if the window is destroyed; a later dialog
// then simply has no parent.
WidgetShellPrompts::WidgetShellPrompts(QWidget *parent)
    : m_parent(parent)
{ }

QCoro::Task<std::optional<bool>> WidgetShellPrompts::askFullDiskAccess()
{
    const ShellTexts texts = shellTexts();
    auto *box = new QMessageBox(m_parent);
    box->setObjectName(QStringLiteral("fullDiskAccessDialog"));
    box->setWindowTitle(texts.fullDiskAccess);
    box->setText(texts.fullDiskAccessSteps);
    box->setTextFormat(Qt::PlainText);
    QPushButton *later = box->addButton(texts.later, QMessageBox::RejectRole);
    QPushButton *open = box->addButton(texts.openSettings, QMessageBox::AcceptRole);
    // The order of this list fixes the meaning of the result: index 0 is "later", index 1 is "open
    // settings".
    QCoro::Task<std::optional<int>> shown = showMessageBox(box, {later, open});
    const std::optional<int> clicked = co_await std::move(shown);
    // No button was chosen, which is kept apart from an explicit "later": the caller gets an empty
    // optional here, but false for index 0 and true for index 1.
    if (!clicked)
        co_return std::nullopt;
    co_return *clicked == 1;
}

void WidgetShellPrompts::showStartupError(const QString &reason, std::function<void()> onClosed)
{
    const ShellTexts texts = shellTexts();
    // A callback selects the dialog that reports its closing; without one, a plain box is enough.
    if (onClosed) {
        showStartupFailureDialog(m_parent, texts.startupErrorText + reason, std::move(onClosed));
        return;
    }
    auto *box = new QMessageBox(
        QMessageBox::Critical, texts.startupErrorTitle, texts.startupErrorText + reason, QMessageBox::Ok, m_parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void showStartupFailureDialog(QWidget *parent, const QString &text, std::function<void()> onOk)
{
    const ShellTexts texts = shellTexts();
    auto *box = new QMessageBox(QMessageBox::Critical, texts.startupErrorTitle, text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("startupFailureDialog"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // QDialog emits finished for OK, Escape and the window's close button alike, so onOk runs
    // whichever way the box is closed.
    QObject::connect(box, &QDialog::finished, box, [onOk = std::move(onOk)] {
        if (onOk)
            onOk();
    });
    box->open();
}

void showAlreadyRunningDialog(QWidget *parent, std::function<void()> onOk)
{
    const ShellTexts texts = shellTexts();
    auto *box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("alreadyRunningDialog"));
    box->setWindowTitle(texts.appAlreadyRunning);
    box->setText(texts.appAlreadyRunning);
    box->setInformativeText(texts.anotherInstanceActive);
    box->setTextFormat(Qt::PlainText);
    QPushButton *ok = box->addButton(texts.ok, QMessageBox::AcceptRole);
    box->setEscapeButton(static_cast<QAbstractButton *>(nullptr));
    // Tied to the button's click, not to finished as in the failure dialog.
    QObject::connect(ok, &QPushButton::clicked, box, [onOk = std::move(onOk)] {
        if (onOk)
            onOk();
    });
    box->open();
}

namespace {

// The password dialog of every ZIP archive, in the theme's colours: the strength
// levels red, orange, yellow, green. Registered when the library loads.
const bool zipPasswordRegistered = [] {
    setZipPasswordPresenter([](QObject *uiContext, bool exporting) {
        // The colours are read each time the dialog opens, not at registration.
        const ZipPasswordColours colours{
            {palette::danger(), palette::atRisk(), palette::waiting(), palette::safe()}, palette::atRisk()};
        return showZipPasswordDialog(uiContext, exporting, colours);
    });
    // The value only gives the constant an initialiser; the registration is the side effect that
    // matters.
    return true;
}();

} // namespace

} // namespace corvanta
