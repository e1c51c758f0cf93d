/*
 * Builds the Qt dialogs of the catalogue export and import and hands them over as callbacks when
 * the program loads. The chooser, the confirmation and the message are coroutines: each builds a
 * dialog, ties its buttons to a closing routine and waits for the answer. The import progress
 * works the other way round: it returns at once with a handle, and closing or destroying that
 * handle is what ends the dialog.
 */
#include "shell/catalogue_backup_dialogs.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "shell/catalogue_backup.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

QDialog *newDialog(QObject *uiContext, const char *objectName, const QString &title)
{
    // A context that is not a widget casts to null, which gives a top-level dialog without a
    // parent.
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QString::fromLatin1(objectName));
    dialog->setWindowTitle(title);
    return dialog;
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    // Paths and library errors are outside text: never read as markup.
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

QCoro::Task<std::optional<QString>> showDatabaseBackupChooserDialog(QObject *uiContext)
{
    const AppLocalizations &t = currentTexts();
    QDialog *dialog = newDialog(uiContext, "databaseBackupChooser", t.fullDatabaseText());
    auto *layout = new QVBoxLayout(dialog);
    auto option = [&](QStyle::StandardPixmap icon, const QString &text, const char *value) {
        auto *button = new QPushButton(dialog->style()->standardIcon(icon), text, dialog);
        button->setObjectName(QString::fromLatin1(value));
        // Enter presses neither option, so a direction is taken only by an explicit choice.
        button->setAutoDefault(false);
        // The click comes after `option` has returned, so both pointers are captured by copy;
        // `value` points to a string literal and stays valid. A click on the first button closes
        // with "export", which becomes the answer below.
        QObject::connect(button, &QPushButton::clicked, dialog,
            [dialog, value] { closeDialogWith(*dialog, QString::fromLatin1(value)); });
        layout->addWidget(button);
    };
    option(QStyle::SP_ArrowUp, t.exportDatabaseText(), "export");
    option(QStyle::SP_ArrowDown, t.importDatabaseText(), "import");
    QCoro::Task<std::optional<QString>> shown = showDialog<QString>(dialog);
    const std::optional<QString> answer = co_await std::move(shown);
    co_return answer;
}

QCoro::Task<bool> showRestoreDatabaseDialog(QObject *uiContext)
{
    const AppLocalizations &t = currentTexts();
    QDialog *dialog = newDialog(uiContext, "restoreDatabaseConfirmation", t.restoreDatabaseTitleText());
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(t.restoreDatabaseWarningText(), dialog));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(t.cancelText(), dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setFlat(true);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { closeDialogFalse(*dialog); });
    auto *replace = new QPushButton(t.replaceAllText(), dialog);
    replace->setObjectName(QStringLiteral("replaceAll"));
    // Cancel keeps its auto-default, so Enter does not fall on the button that replaces
    // everything.
    replace->setAutoDefault(false);
    replace->setStyleSheet(QStringLiteral("background-color: #d32f2f; color: white;"));
    QObject::connect(replace, &QPushButton::clicked, dialog, [dialog] { closeDialogTrue(*dialog); });
    buttons->addWidget(cancel);
    buttons->addWidget(replace);
    layout->addLayout(buttons);
    QCoro::Task<std::optional<bool>> shown = showDialog<bool>(dialog);
    const std::optional<bool> answer = co_await std::move(shown);
    // A dialog dismissed without a button has no answer and counts as a refusal.
    co_return answer.value_or(false);
}

QCoro::Task<> showDatabaseBackupMessage(QObject *uiContext, QString title, QString text)
{
    QDialog *dialog = newDialog(uiContext, "databaseBackupMessage", title);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(text, dialog));
    auto *ok = new QPushButton(QStringLiteral("OK"), dialog);
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    layout->addWidget(ok, 0, Qt::AlignRight);
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog);
    // OK and dismissal end the wait alike, so the answer is dropped.
    co_await std::move(shown);
}

namespace {

// Neither Escape nor the window's close button end it: the import cannot stop halfway.
class ImportProgressDialog final : public QDialog {
public:
    ImportProgressDialog(QWidget *parent, const QString &title, const QString &text)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("catalogueImportProgress"));
        setWindowTitle(title);
        setWindowFlag(Qt::WindowCloseButtonHint, false);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(plainLabel(text, this));
        auto *bar = new QProgressBar(this);
        bar->setRange(0, 0); // no value: reading, proving and swapping have no known length
        bar->setTextVisible(false);
        bar->setMinimumWidth(360);
        layout->addWidget(bar);
    }
    // QDialog routes Escape here; doing nothing keeps the dialog open. For the same reason
    // finish() goes through done().
    void reject() override { }
    void finish()
    {
        // Set before done(), so that a close event arriving from then on is accepted by
        // closeEvent().
        m_closing = true;
        done(QDialog::Accepted);
        // Deletion waits for the event loop, so the dialog is still whole while done() and its
        // callers return.
        deleteLater();
    }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (m_closing)
            QDialog::closeEvent(event);
        else
            event->ignore();
    }

private:
    bool m_closing = false;
};

class WidgetImportProgress final : public CatalogueProgress {
public:
    explicit WidgetImportProgress(ImportProgressDialog *dialog)
        : m_dialog(dialog)
    { }
    // Dropping the handle ends the dialog too, also when an exception unwinds the import.
    ~WidgetImportProgress() override { close(); }
    void close() override
    {
        if (m_dialog)
            m_dialog->finish();
        // finish() deletes later, so the pointer would still be set for a while; clearing it makes
        // a second close(), such as the destructor's, do nothing.
        m_dialog.clear();
    }

private:
    // Becomes null if the parent widget deletes the dialog first, and close() then skips it.
    QPointer<ImportProgressDialog> m_dialog;
};

} // namespace

std::unique_ptr<CatalogueProgress> showCatalogueImportProgress(QObject *uiContext, QString title, QString text)
{
    auto *dialog = new ImportProgressDialog(qobject_cast<QWidget *>(uiContext), title, text);
    // open() shows the dialog modal to its parent and returns without waiting, unlike exec().
    dialog->open();
    return std::make_unique<WidgetImportProgress>(dialog);
}

namespace {
// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setCatalogueBackupDialogs(CatalogueBackupDialogs{showDatabaseBackupChooserDialog, showRestoreDatabaseDialog,
        showDatabaseBackupMessage, showCatalogueImportProgress});
    return true;
}();
} // namespace

} // namespace corvanta
