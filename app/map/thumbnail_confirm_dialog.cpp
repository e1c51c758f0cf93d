// The confirmation dialog of the tools entry "thumb" (screens side).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <qcoro/qcorosignal.h>

#include "map/thumbnail_confirm.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

QCoro::Task<bool> showThumbnailConfirmDialog(QObject *uiContext)
{
    const AppLocalizations &t = AppLocalizations::of(uiContext);
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("thumbnailConfirmDialog"));
    box->setWindowTitle(t.preGenerateThumbnailsText());
    box->setText(t.preGenerateThumbnailsText());
    box->setInformativeText(t.thumbnailPregenExplanationText());
    box->setTextFormat(Qt::PlainText);
    box->addButton(t.cancelText(), QMessageBox::RejectRole);
    QPushButton *start = box->addButton(t.startText(), QMessageBox::AcceptRole);
    QPointer<QMessageBox> guard(box);
    box->open();
    co_await qCoro(box, &QDialog::finished);
    co_return guard && guard->clickedButton() == start;
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setThumbnailConfirmPresenter(showThumbnailConfirmDialog);
    return true;
}();

} // namespace
} // namespace corvanta
