// The repairs' dialogs (screens side of make-safe and the orphan rescue).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "dialogs/dialog_routines.h"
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
    QList<QAbstractButton *> answers{no};
    if (yes)
        answers.append(yes);
    QCoro::Task<std::optional<int>> shown = showMessageBox(box, answers);
    const std::optional<int> clicked = co_await std::move(shown);
    if (!clicked)
        co_return std::nullopt;
    co_return *clicked == 1;
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setRepairDialogPresenter(showRepairDialog);
    return true;
}();

} // namespace
} // namespace corvanta
