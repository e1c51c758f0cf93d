// The delete dialog's widget (screens side of the deletion work).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <qcoro/qcorosignal.h>

#include "safety/delete_dialog.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

QCoro::Task<std::optional<DeleteScope>> showDeleteDialog(QObject *uiContext, QString title, QString message)
{
    const AppLocalizations &texts = currentTexts();
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(QStringLiteral("deleteFileDialog"));
    box->setWindowTitle(title);
    box->setText(message);
    // File and phone names are outside text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    QPushButton *cancel = box->addButton(texts.cancelText(), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setFlat(true);
    QPushButton *pc = box->addButton(texts.pcOnlyText(), QMessageBox::DestructiveRole);
    pc->setObjectName(QStringLiteral("pcOnly"));
    pc->setFlat(true);
    pc->setStyleSheet(QStringLiteral("color: #d32f2f;"));
    QPushButton *all = box->addButton(texts.everywhereText(), QMessageBox::AcceptRole);
    all->setObjectName(QStringLiteral("everywhere"));
    all->setStyleSheet(QStringLiteral("background-color: #d32f2f; color: white;"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<QMessageBox> guard(box);
    box->open();
    co_await qCoro(box, &QDialog::finished);
    if (!guard)
        co_return std::nullopt;
    QAbstractButton *clicked = guard->clickedButton();
    // Deleted only once read: a box deleted on close could go before its answer arrives.
    guard->deleteLater();
    if (clicked == pc)
        co_return DeleteScope::pc;
    if (clicked == all)
        co_return DeleteScope::all;
    co_return std::nullopt;
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setDeleteDialogPresenter(showDeleteDialog);
    return true;
}();

} // namespace
} // namespace corvanta
