// The confirmation dialog of the tools entry "thumb" (screens side).
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "dialogs/dialog_routines.h"
#include "map/thumbnail_confirm.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

QCoro::Task<bool> showThumbnailConfirmDialog(QObject *uiContext)
{
    const AppLocalizations &t = AppLocalizations::of(uiContext);
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(QStringLiteral("thumbnailConfirmDialog"));
    box->setWindowTitle(t.preGenerateThumbnailsText());
    box->setText(t.preGenerateThumbnailsText());
    box->setInformativeText(t.thumbnailPregenExplanationText());
    box->setTextFormat(Qt::PlainText);
    box->addButton(t.cancelText(), QMessageBox::RejectRole);
    QPushButton *start = box->addButton(t.startText(), QMessageBox::AcceptRole);
    QCoro::Task<std::optional<int>> shown = showMessageBox(box, {start});
    const std::optional<int> clicked = co_await std::move(shown);
    co_return clicked.has_value();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setThumbnailConfirmPresenter(showThumbnailConfirmDialog);
    return true;
}();

} // namespace
} // namespace corvanta
