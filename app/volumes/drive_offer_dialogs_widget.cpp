// The drive offers' dialogs (screens side).
#include <QPointer>

#include <utility>
#include <vector>

#include "dialogs/choice_dialog.h"
#include "texts/localization_scope.h"
#include "volumes/drive_offer_dialogs.h"

namespace corvanta {
namespace {

// Builds the choice dialog for one offer, waits for it and turns the clicked index back into an
// answer. The index is looked up in `answers`, so a button added to the choices without its answer
// would shift the meaning of those after it.
QCoro::Task<std::optional<DriveOfferAnswer>> showOffer(QObject *uiContext, DriveOfferDialog dialog)
{
    const AppLocalizations &texts = currentTexts();
    ChoiceDialogContent content;
    std::vector<DriveOfferAnswer> answers;
    // Grows both lists together and returns the new button's index, which the cases use for the
    // Enter and Escape choices.
    auto add = [&](const QString &text, const char *name, DriveOfferAnswer answer,
                   ChoiceLook look = ChoiceLook::Plain) {
        content.choices.append({text, QLatin1String(name), look});
        answers.push_back(answer);
        return int(answers.size()) - 1;
    };
    // Buttons stand in the order the offers list them, left to right. Enter and Escape
    // take the way out that changes nothing (a disk ignored by habit stays ignored).
    switch (dialog.kind) {
    case DriveOfferDialog::Kind::NewDrive: {
        content.objectName = QStringLiteral("newDriveOffer");
        content.title = texts.driveDetectedText(dialog.driveName);
        content.text = texts.driveUsagePromptText(dialog.driveName, dialog.sizeGb);
        content.detail = texts.safetyCopyExplanationText();
        // Added first, so its index is 0; the safety copy, third in the row, gets 2.
        const int cancel = add(texts.cancelText(), "cancel", DriveOfferAnswer::Cancel, ChoiceLook::Flat);
        add(texts.ignoreText(), "ignore", DriveOfferAnswer::Ignore);
        add(texts.safetyCopyText(), "safetyCopy", DriveOfferAnswer::SafetyCopy);
        add(texts.mainArchiveText(), "mainArchive", DriveOfferAnswer::MainArchive);
        add(texts.indexText(), "index", DriveOfferAnswer::Index);
        add(texts.importFromHereText(), "importFromHere", DriveOfferAnswer::ImportFromHere);
        content.defaultChoice = cancel;
        content.escapeChoice = cancel;
        break;
    }
    case DriveOfferDialog::Kind::MainArchiveInfo: {
        content.objectName = QStringLiteral("mainArchiveInfo");
        content.title = texts.selectExistingFolderText();
        content.text = texts.chooseStartFolderHintText();
        // Appended without an answer, so `answers` stays empty and a click on index 0 fails the
        // range test at the end. The offer reads no answer from this dialog and goes on either
        // way.
        content.choices.append({texts.gotItOpenWindowText(), QStringLiteral("gotIt"), ChoiceLook::Emphasised});
        content.defaultChoice = 0;
        content.escapeChoice = 0;
        break;
    }
    case DriveOfferDialog::Kind::MacDisk: {
        content.objectName = QStringLiteral("macDiskOffer");
        content.title = texts.macDiskDetectedText();
        content.text = texts.scanStandardMacFoldersText(dialog.folderList);
        if (!dialog.cloudProviders.isEmpty())
            content.detail = texts.alsoDetectedFoldersText(dialog.cloudProviders.join(QStringLiteral(", ")));
        const int skip = add(texts.skipText(), "skip", DriveOfferAnswer::Skip, ChoiceLook::Flat);
        add(texts.browseAnotherFolderText(), "browse", DriveOfferAnswer::Browse);
        add(texts.scanText(), "scan", DriveOfferAnswer::Scan, ChoiceLook::Emphasised);
        content.defaultChoice = skip;
        content.escapeChoice = skip;
        break;
    }
    case DriveOfferDialog::Kind::KnownDisk: {
        content.objectName = QStringLiteral("knownDiskOffer");
        content.title = texts.driveConnectedText(dialog.driveName);
        content.text = dialog.backupVolume ? texts.driveConfiguredAsBackupText() : texts.removableDriveReconnectedText();
        content.detail = texts.dialogAutoCloseBackupOnlyText();
        if (dialog.backupVolume) {
            add(texts.backupOnlyText(), "backupOnly", DriveOfferAnswer::BackupOnly, ChoiceLook::Emphasised);
            add(texts.scanAndCopyText(), "scanAndCopy", DriveOfferAnswer::ScanAndCopy);
        }
        // Escape and the close button leave the disk alone, as "ignore" does.
        const int ignore = add(texts.ignoreText(), "ignore", DriveOfferAnswer::Ignore);
        add(texts.optionsText(), "options", DriveOfferAnswer::Options);
        content.defaultChoice = ignore;
        content.escapeChoice = ignore;
        break;
    }
    }
    // A guarded pointer, because the closer below keeps its own copy and may be called after the
    // dialog has been destroyed.
    QPointer<QDialog> box = buildChoiceDialog(qobject_cast<QWidget *>(uiContext), content);
    // Closing with Rejected picks no button, so the offer's timer ends in the same empty answer as
    // Escape on a dialog without a choice.
    if (dialog.closer)
        dialog.closer->close = [box] {
            if (box)
                box->done(QDialog::Rejected);
        };
    QCoro::Task<std::optional<int>> shown = showChoiceDialog(box);
    const std::optional<int> clicked = co_await std::move(shown);
    // offerKnownDisk's timer looks at `close` first, so clearing it turns a late tick into
    // nothing.
    if (dialog.closer)
        dialog.closer->close = nullptr;
    // A dialog closed without a button (the offer's timer) answers none.
    if (!clicked || *clicked < 0 || *clicked >= int(answers.size()))
        co_return std::nullopt;
    co_return answers.at(std::size_t(*clicked));
}

// Registered when the library loads, so the logic never needs the widgets.
const bool registered = [] {
    // This runs during static initialisation, before or after that of other source files. It works
    // in either order because the presenter lives in a function-local static, created on first
    // use.
    setDriveOfferPresenter(showOffer);
    return true;
}();

} // namespace
} // namespace corvanta
