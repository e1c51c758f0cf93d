/*
 * Drives the Qt folder chooser through the dialog it really opens, with the test answering in
 * place of a user. Each test starts chooseFolder and keeps its task, finds the visible dialog
 * among the top-level widgets, accepts or rejects it, and only then waits for the task. Waiting
 * first would block, since nothing would be left to answer the dialog.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include "host/qt_desktop_services.h"

using namespace corvanta;

namespace {

QFileDialog *openChooser()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QFileDialog *>(w); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

QPushButton *acceptButton(QFileDialog &dialog)
{
    // The lookup is by object name among the dialog's child widgets, so it depends on Qt's own
    // widget dialog being in use.
    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    if (!box)
        return nullptr;
    QPushButton *open = box->button(QDialogButtonBox::Open);
    // A button box gives null for a standard button it doesn't hold, so Save is tried when Open is
    // absent.
    return open ? open : box->button(QDialogButtonBox::Save);
}

} // namespace

// The real chooser: one folder, the caller's label on the accept button, a control for new folders.
TEST(QtFolderChooser, CarriesAcceptLabelAndOffersNewFolders)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    host::QtFolderChooser chooser(nullptr);
    QCoro::Task<std::optional<QString>> asking
        = chooser.chooseFolder(QString(), root.path(), QStringLiteral("Usa per il backup"));
    QFileDialog *dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    QPushButton *accept = acceptButton(*dialog);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->text(), QStringLiteral("Usa per il backup"));
    auto *newFolder = dialog->findChild<QToolButton *>(QStringLiteral("newFolderButton"));
    ASSERT_NE(newFolder, nullptr);
    EXPECT_FALSE(newFolder->isHidden());
    EXPECT_TRUE(newFolder->isEnabled());

    dialog->selectFile(root.path());
    // QFileDialog makes accept protected, so it is reached by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
    const std::optional<QString> chosen = QCoro::waitFor(std::move(asking));
    ASSERT_TRUE(chosen.has_value());
    // Canonical paths are compared because a temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(*chosen).canonicalPath(), QDir(root.path()).canonicalPath());
}

// Cancelling gives none.
TEST(QtFolderChooser, CancelAnswersNone)
{
    host::QtFolderChooser chooser(nullptr);
    QCoro::Task<std::optional<QString>> asking = chooser.chooseFolder(QString(), QString(), QString());
    QFileDialog *dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    EXPECT_FALSE(QCoro::waitFor(std::move(asking)).has_value());
}
