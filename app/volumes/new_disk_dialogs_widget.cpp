// The backup-disk set-up dialogs (screens side).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "dialogs/dialog_routines.h"
#include "texts/localization_scope.h"
#include "volumes/new_disk_dialogs.h"

namespace corvanta {
namespace {

QMessageBox *setUpBox(QObject *uiContext, const QString &name, const QString &title, const QString &text)
{
    // A context that is null or not a widget makes the cast null, and the box then has no parent.
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(name);
    box->setWindowTitle(title);
    box->setText(text);
    // Disk labels are outside text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    return box;
}

// Shows the proposal and turns the clicked button's position into an answer. The button for using
// the disk exists only when the disk is connected.
QCoro::Task<std::optional<NewDiskAnswer>> showPrompt(QObject *uiContext, NewDiskPrompt prompt)
{
    const AppLocalizations &texts = currentTexts();
    const QString text = prompt.connected ? texts.knownDiskNotBackupPromptText(prompt.label, prompt.sizeText)
                                          : texts.connectKnownBackupDiskText(prompt.label);
    QMessageBox *box = setUpBox(uiContext, QStringLiteral("newDiskPrompt"), texts.setUpBackupDiskText(), text);
    QPushButton *cancel = box->addButton(texts.cancelText(), QMessageBox::RejectRole);
    QPushButton *manager = box->addButton(texts.openVolumeManagerText(), QMessageBox::ActionRole);
    QPushButton *use = nullptr;
    if (prompt.connected)
        use = box->addButton(texts.useDriveText(prompt.label), QMessageBox::AcceptRole);
    // Escape and closing the window count as cancel, which is not among the answers and so ends in
    // no value.
    box->setEscapeButton(cancel);
    // The order matters: the manager button is at index 0 and the use button, if present, at index
    // 1. The return below relies on this.
    QList<QAbstractButton *> answers{manager};
    if (use)
        answers.append(use);
    QCoro::Task<std::optional<int>> shown = showMessageBox(box, answers);
    const std::optional<int> clicked = co_await std::move(shown);
    if (!clicked)
        co_return std::nullopt;
    co_return *clicked == 0 ? NewDiskAnswer::Manager : NewDiskAnswer::Use;
}

QCoro::Task<bool> showInfo(QObject *uiContext)
{
    const AppLocalizations &texts = currentTexts();
    QMessageBox *box = setUpBox(uiContext, QStringLiteral("newDiskInfo"), texts.noBackupDiskConfiguredText(),
        texts.backupDiskNeededExplanationText());
    QPushButton *cancel = box->addButton(texts.cancelText(), QMessageBox::RejectRole);
    QPushButton *manager = box->addButton(texts.openVolumeManagerText(), QMessageBox::AcceptRole);
    box->setEscapeButton(cancel);
    QCoro::Task<std::optional<int>> shown = showMessageBox(box, {manager});
    const std::optional<int> clicked = co_await std::move(shown);
    // The manager button is the one answer given to showMessageBox, so a value of any kind means
    // it was clicked.
    co_return clicked.has_value();
}

// Registered when the library loads, so the logic never needs the widgets.
const bool registered = [] {
    // Runs during static initialisation. The setter reaches its presenters through function-local
    // statics, so the order in which source files are initialised does not matter.
    setNewDiskDialogPresenters(showPrompt, showInfo);
    return true;
}();

} // namespace
} // namespace corvanta
