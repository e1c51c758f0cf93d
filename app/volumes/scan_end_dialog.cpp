// The end-of-scan dialog over the main window (screens side of the volume scan).
#include <QMessageBox>
#include <QPointer>
#include <QStyle>
#include <QWidget>

#include "volumes/scan_host.h"

namespace corvanta {
namespace {

void showScanEndDialog(QObject *uiContext, const ScanEndDialog &dialog)
{
    auto *parent = qobject_cast<QWidget *>(uiContext);
    QMessageBox box(dialog.driveDisconnected ? QMessageBox::Critical : QMessageBox::Warning, dialog.title,
        dialog.message, QMessageBox::NoButton, parent);
    // The label of a disk is outside text: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    VolumesScanHost::setDialogPresenter(showScanEndDialog);
    return true;
}();

} // namespace
} // namespace corvanta
