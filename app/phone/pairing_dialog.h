#pragma once

#include <QWidget>

#include <memory>

#include "phone/pairing_screens.h"
#include "phone/qr_code.h"

namespace corvanta {

// A QR symbol painted dark on white with its quiet zone, 200 x 200 logical pixels.
class QrCodeView final : public QWidget {
public:
    QrCodeView(std::optional<QrCode> code, QWidget *parent = nullptr);
    void setCode(std::optional<QrCode> code);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QrCode> m_code;
};

// The pairing dialog over the window, top to bottom: the scan line, the QR code, the code
// in large bold type, the five-minute hint in small grey type, the close button. Modal,
// not dismissible; onClosed runs once however it closes.
std::shared_ptr<PairingDialogHandle> showPairingDialog(
    QObject *uiContext, const PairingDialogContent &content, std::function<void()> onClosed);

} // namespace corvanta
