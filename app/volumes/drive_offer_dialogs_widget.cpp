// The drive offers' dialogs (screens side).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <utility>
#include <vector>

#include <qcoro/qcorosignal.h>

#include "texts/localization_scope.h"
#include "volumes/drive_offer_dialogs.h"

namespace corvanta {
namespace {

using Buttons = std::vector<std::pair<QPushButton *, DriveOfferAnswer>>;

QCoro::Task<std::optional<DriveOfferAnswer>> showOffer(QObject *uiContext, DriveOfferDialog dialog)
{
    const AppLocalizations &texts = currentTexts();
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setIcon(QMessageBox::NoIcon);
    // Disk labels and folder names are outside text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    Buttons buttons;
    auto add = [&](const QString &text, DriveOfferAnswer answer, QMessageBox::ButtonRole role) {
        QPushButton *button = box->addButton(text, role);
        buttons.emplace_back(button, answer);
        return button;
    };
    switch (dialog.kind) {
    case DriveOfferDialog::Kind::NewDrive: {
        box->setObjectName(QStringLiteral("newDriveOffer"));
        box->setWindowTitle(texts.driveDetectedText(dialog.driveName));
        box->setText(texts.driveUsagePromptText(dialog.driveName, dialog.sizeGb));
        box->setInformativeText(texts.safetyCopyExplanationText());
        QPushButton *cancel = add(texts.cancelText(), DriveOfferAnswer::Cancel, QMessageBox::RejectRole);
        add(texts.ignoreText(), DriveOfferAnswer::Ignore, QMessageBox::ActionRole);
        add(texts.safetyCopyText(), DriveOfferAnswer::SafetyCopy, QMessageBox::ActionRole);
        add(texts.mainArchiveText(), DriveOfferAnswer::MainArchive, QMessageBox::ActionRole);
        add(texts.indexText(), DriveOfferAnswer::Index, QMessageBox::ActionRole);
        add(texts.importFromHereText(), DriveOfferAnswer::ImportFromHere, QMessageBox::ActionRole);
        box->setEscapeButton(cancel);
        break;
    }
    case DriveOfferDialog::Kind::MainArchiveInfo: {
        box->setObjectName(QStringLiteral("mainArchiveInfo"));
        box->setWindowTitle(texts.selectExistingFolderText());
        box->setText(texts.chooseStartFolderHintText());
        QPushButton *gotIt = box->addButton(texts.gotItOpenWindowText(), QMessageBox::AcceptRole);
        box->setEscapeButton(gotIt);
        break;
    }
    case DriveOfferDialog::Kind::MacDisk: {
        box->setObjectName(QStringLiteral("macDiskOffer"));
        box->setWindowTitle(texts.macDiskDetectedText());
        box->setText(texts.scanStandardMacFoldersText(dialog.folderList));
        if (!dialog.cloudProviders.isEmpty())
            box->setInformativeText(texts.alsoDetectedFoldersText(dialog.cloudProviders.join(QStringLiteral(", "))));
        QPushButton *skip = add(texts.skipText(), DriveOfferAnswer::Skip, QMessageBox::RejectRole);
        add(texts.browseAnotherFolderText(), DriveOfferAnswer::Browse, QMessageBox::ActionRole);
        add(texts.scanText(), DriveOfferAnswer::Scan, QMessageBox::AcceptRole);
        box->setEscapeButton(skip);
        break;
    }
    case DriveOfferDialog::Kind::KnownDisk: {
        box->setObjectName(QStringLiteral("knownDiskOffer"));
        box->setWindowTitle(texts.driveConnectedText(dialog.driveName));
        box->setText(dialog.backupVolume ? texts.driveConfiguredAsBackupText() : texts.removableDriveReconnectedText());
        box->setInformativeText(texts.dialogAutoCloseBackupOnlyText());
        if (dialog.backupVolume) {
            add(texts.backupOnlyText(), DriveOfferAnswer::BackupOnly, QMessageBox::AcceptRole);
            add(texts.scanAndCopyText(), DriveOfferAnswer::ScanAndCopy, QMessageBox::ActionRole);
        }
        // Escape and the close button leave the disk alone, as "ignore" does.
        QPushButton *ignore = add(texts.ignoreText(), DriveOfferAnswer::Ignore, QMessageBox::RejectRole);
        add(texts.optionsText(), DriveOfferAnswer::Options, QMessageBox::ActionRole);
        box->setEscapeButton(ignore);
        break;
    }
    }
    QPointer<QMessageBox> guard(box);
    if (dialog.closer)
        dialog.closer->close = [guard] {
            if (guard)
                guard->done(QDialog::Rejected);
        };
    box->open();
    co_await qCoro(box, &QDialog::finished);
    if (dialog.closer)
        dialog.closer->close = nullptr;
    if (!guard)
        co_return std::nullopt;
    QAbstractButton *clicked = guard->clickedButton();
    guard->deleteLater();
    // A dialog closed without a button (the close button, the timer) answers none.
    for (const auto &[button, answer] : buttons) {
        if (button == clicked)
            co_return answer;
    }
    co_return std::nullopt;
}

// Registered when the library loads, so the logic never needs the widgets.
const bool registered = [] {
    setDriveOfferPresenter(showOffer);
    return true;
}();

} // namespace
} // namespace corvanta
