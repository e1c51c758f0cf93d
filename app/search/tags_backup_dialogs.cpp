/*
 * Builds the two dialogs of the tags export and import, a choice with two buttons and a plain text
 * message, and hands them to the logic side as callbacks. Both are coroutines: they build a
 * dialog, await showDialogAnswer and carry on once it completes. The registration is the
 * initializer of a constant at the end, so setTagsBackupDialogs has to work that early, before
 * main is entered in a normally linked program.
 */
#include "search/tags_backup_dialogs.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "search/tags_backup.h"
#include "texts/localization_scope.h"

namespace corvanta {

QCoro::Task<std::optional<QString>> showTagsBackupChooserDialog(QObject *uiContext)
{
    const AppLocalizations &t = currentTexts();
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QStringLiteral("tagsBackupChooser"));
    dialog->setWindowTitle(t.tagsAndTitlesText());
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    // Shared by both click handlers and the coroutine, so the choice can be read without touching
    // the dialog after it closes. It stays empty when neither button was clicked.
    auto answer = std::make_shared<std::optional<QString>>();
    auto option = [&](QStyle::StandardPixmap icon, const QString &text, const QString &value) {
        auto *button = new QPushButton(dialog->style()->standardIcon(icon), text, dialog);
        button->setAutoDefault(false);
        // The value is stored before accept(), so it is in place by the time the closing lets the
        // coroutine continue.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, answer, value] {
            *answer = value;
            dialog->accept();
        });
        layout->addWidget(button);
    };
    option(QStyle::SP_ArrowUp, t.exportTagsAndTitlesText(), QStringLiteral("export"));
    option(QStyle::SP_ArrowDown, t.importTagsAndTitlesText(), QStringLiteral("import"));
    // The callback has nothing to report because the choice travels through `answer`; the awaited
    // result is dropped for the same reason.
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog, [](QDialog &) { return std::nullopt; });
    co_await std::move(shown);
    const std::optional<QString> chosen = *answer;
    co_return chosen;
}

QCoro::Task<> showTagsBackupMessage(QObject *uiContext, QString title, QString text)
{
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QStringLiteral("tagsBackupMessage"));
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    // Paths and library errors are outside text: never read as markup.
    auto *label = new QLabel(text, dialog);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    auto *ok = new QPushButton(QStringLiteral("OK"), dialog);
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    layout->addWidget(ok, 0, Qt::AlignRight);
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog);
    co_await std::move(shown);
}

namespace {
// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setTagsBackupDialogs(TagsBackupDialogs{showTagsBackupChooserDialog, showTagsBackupMessage});
    return true;
}();
} // namespace

} // namespace corvanta
