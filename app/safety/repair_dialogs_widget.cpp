// The repairs' dialogs (screens side of make-safe and the orphan rescue).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <qcoro/qcorosignal.h>

#include "safety/repair_dialogs.h"

namespace corvanta {
namespace {

QCoro::Task<std::optional<bool>> showRepairDialog(QObject *uiContext, RepairDialog dialog)
{
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(QStringLiteral("repairDialog"));
    box->setWindowTitle(dialog.title);
    box->setText(dialog.text);
    // File and disk names are outside text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    QPushButton *no = box->addButton(dialog.noButton, QMessageBox::RejectRole);
    no->setObjectName(QStringLiteral("no"));
    QPushButton *yes = nullptr;
    if (dialog.yesButton) {
        yes = box->addButton(*dialog.yesButton, QMessageBox::AcceptRole);
        yes->setObjectName(QStringLiteral("yes"));
        box->setDefaultButton(yes);
    } else {
        box->setDefaultButton(no);
    }
    // Escape closes without an answer: it is not the "no" button.
    box->setEscapeButton(static_cast<QAbstractButton *>(nullptr));
    QPointer<QMessageBox> guard(box);
    box->open();
    co_await qCoro(box, &QDialog::finished);
    if (!guard)
        co_return std::nullopt;
    QAbstractButton *clicked = guard->clickedButton();
    guard->deleteLater();
    if (clicked == no)
        co_return false;
    if (yes && clicked == yes)
        co_return true;
    co_return std::nullopt;
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setRepairDialogPresenter(showRepairDialog);
    return true;
}();

} // namespace
} // namespace corvanta
