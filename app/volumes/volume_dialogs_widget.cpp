// The questions of the folder indexing and of the folder offers (screens side).
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "dialogs/dialog_routines.h"
#include "texts/app_localizations.h"
#include "volumes/volume_dialogs.h"

namespace corvanta {
namespace {

// All four members are texts, and textsFor fills them by position, so two swapped values still
// compile. Keep the order title, body, no, yes in both places.
struct DialogTexts {
    QString title;
    QString body;
    QString noButton;
    QString yesButton;
};

// Reads just the fields that belong to the kind: folder and volumeName, folder alone, or
// folderList. The others may stay empty.
DialogTexts textsFor(const AppLocalizations &t, const VolumeDialog &dialog)
{
    // Without a default case the compiler can warn when a new kind has no texts here. A value
    // outside the enumeration leaves the switch and gets empty texts.
    switch (dialog.kind) {
    case VolumeDialog::Kind::IndexFolderIntro:
        return {t.indexFolderText(), t.chooseFolderToIndexHintText(), t.cancelText(), t.chooseFolderArrowText()};
    case VolumeDialog::Kind::FolderAlreadyIndexed:
        return {t.folderAlreadyIndexedText(), t.folderAlreadyRegisteredText(dialog.folder, dialog.volumeName),
            t.noText(), t.scanText()};
    case VolumeDialog::Kind::NameVolume:
        return {t.nameTheVolumeText(), t.pathLabelText(dialog.folder), t.cancelText(), t.registerAndScanText()};
    case VolumeDialog::Kind::CloudFolders:
        return {t.cloudFoldersDetectedText(), t.extraFoldersFoundPromptText(dialog.folderList), t.noThanksText(),
            t.yesIndexThemText()};
    case VolumeDialog::Kind::MediaFolders:
        return {t.mediaFoldersDetectedText(), t.mediaFoldersOutsideIndexPromptText(dialog.folderList), t.noThanksText(),
            t.yesIndexThemText()};
    }
    return {};
}

// Builds the dialog for one question and suspends until it is answered. The question is taken by
// value, so it lives in the coroutine's frame for as long as the dialog is open.
QCoro::Task<std::optional<QString>> showVolumeDialog(QObject *uiContext, VolumeDialog question)
{
    const AppLocalizations &t = AppLocalizations::of(uiContext);
    const DialogTexts texts = textsFor(t, question);
    // A context that is no widget, or a null one, casts to null, and the dialog then opens without
    // a parent window.
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QStringLiteral("volumeDialog"));
    dialog->setWindowTitle(texts.title);
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    // Folder and volume names come from disks and the catalogue: never read as markup.
    auto *body = new QLabel(texts.body, dialog);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    // Stays null for the kinds without a name field; the answer below relies on that.
    QLineEdit *name = nullptr;
    if (question.kind == VolumeDialog::Kind::NameVolume) {
        // Here the body is just the folder's path, so it is drawn as a small note above the name
        // field.
        body->setStyleSheet(QStringLiteral("color: grey; font-size: small;"));
        layout->addWidget(body);
        auto *nameLabel = new QLabel(t.volumeNameText(), dialog);
        nameLabel->setTextFormat(Qt::PlainText);
        name = new QLineEdit(question.volumeName, dialog);
        name->setObjectName(QStringLiteral("volumeName"));
        nameLabel->setBuddy(name);
        layout->addWidget(nameLabel);
        layout->addWidget(name);
    } else {
        layout->addWidget(body);
    }
    auto *buttons = new QDialogButtonBox(dialog);
    // The roles, not the order of these calls, decide which signal a button raises and where the
    // platform's style places it.
    QPushButton *no = buttons->addButton(texts.noButton, QDialogButtonBox::RejectRole);
    no->setFlat(true);
    QPushButton *yes = buttons->addButton(texts.yesButton, QDialogButtonBox::AcceptRole);
    // Enter answers yes, also while the cursor is in the name field.
    yes->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // The field is held by a guarded pointer, which turns null if the widget is destroyed first.
    // Accepting NameVolume with "Foto" gives "Foto"; accepting CloudFolders gives an empty text,
    // which still means yes.
    QCoro::Task<std::optional<QVariant>> shown
        = showDialogAnswer(dialog, [name = QPointer<QLineEdit>(name)](QDialog &d) -> std::optional<QVariant> {
              if (d.result() != QDialog::Accepted)
                  return std::nullopt;
              return QVariant(name ? name->text() : QString());
          });
    const std::optional<QVariant> answer = co_await std::move(shown);
    // Test for a missing value here, not for an empty text: an accepted dialog without a name
    // field answers with an empty text.
    if (!answer)
        co_return std::nullopt;
    co_return answer->toString();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    // Runs during static initialisation. That works in whatever order the files are initialised,
    // because the presenter is a local static built on its first use.
    setVolumeDialogPresenter(showVolumeDialog);
    return true;
}();

} // namespace
} // namespace corvanta
