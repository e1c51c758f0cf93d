/*
 * Builds the pairing dialog and registers its builder as the presenter that the pairing steps
 * call. The caller gets a handle that does not own the dialog: Qt deletes the dialog once it is
 * closed, and the handle then reports it as not open and ignores further calls. Through the handle
 * the QR symbol and the code can be swapped while the dialog is shown, and its closing is reported
 * back through a callback.
 */
#include "phone/pairing_dialog.h"

#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {

namespace {

constexpr int kQrPixels = 200;
constexpr int kCodePixels = 32;
constexpr int kHintPixels = 11;

class DialogHandle final : public PairingDialogHandle {
public:
    explicit DialogHandle(QDialog *dialog)
        : m_dialog(dialog)
    { }
    bool isOpen() const override { return m_dialog && m_dialog->isVisible(); }
    void close() override
    {
        if (m_dialog)
            closeDialog(*m_dialog);
    }
    void replaceContent(const PairingDialogContent &content) override
    {
        if (!m_dialog)
            return;
        // Found by the object names that showPairingDialog sets; a rename there must be repeated
        // here, or the old symbol and code would stay on screen.
        if (auto *qr = m_dialog->findChild<QrCodeView *>(QStringLiteral("pairingQr")))
            qr->setCode(QrCode::encode(content.qrContent));
        if (auto *code = m_dialog->findChild<QLabel *>(QStringLiteral("pairingCode")))
            code->setText(content.code);
    }

private:
    // Turns null by itself when the dialog is deleted, which is what the checks above rely on.
    QPointer<QDialog> m_dialog;
};

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

} // namespace

QrCodeView::QrCodeView(std::optional<QrCode> code, QWidget *parent)
    : QWidget(parent)
    , m_code(std::move(code))
{
    setFixedSize(kQrPixels, kQrPixels);
}

void QrCodeView::setCode(std::optional<QrCode> code)
{
    m_code = std::move(code);
    // Asks for a repaint; without it the previous symbol could stay visible.
    update();
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Without a code the view is a blank white square of the same size.
    if (m_code)
        paintQrCode(painter, QRectF(rect()), *m_code);
    else
        painter.fillRect(rect(), Qt::white);
}

std::shared_ptr<PairingDialogHandle> showPairingDialog(
    QObject *uiContext, const PairingDialogContent &content, std::function<void()> onClosed)
{
    QWidget *parent = qobject_cast<QWidget *>(uiContext);
    const AppLocalizations &t = currentTexts();
    // A context that is no widget leaves the dialog without a parent, as a window of its own.
    auto *dialog = new QDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("pairingDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    setDismissible(*dialog, false);

    auto *column = new QVBoxLayout(dialog);
    column->addWidget(plainLabel(t.scanWithMobileDeviceText(), dialog));
    auto *qr = new QrCodeView(QrCode::encode(content.qrContent), dialog);
    qr->setObjectName(QStringLiteral("pairingQr"));
    column->addWidget(qr, 0, Qt::AlignHCenter);
    QLabel *code = plainLabel(content.code, dialog);
    code->setObjectName(QStringLiteral("pairingCode"));
    QFont large = code->font();
    large.setPixelSize(kCodePixels);
    large.setBold(true);
    code->setFont(large);
    column->addWidget(code);
    QLabel *hint = plainLabel(t.validForFiveMinutesText(), dialog);
    QFont small = hint->font();
    small.setPixelSize(kHintPixels);
    hint->setFont(small);
    hint->setStyleSheet(QStringLiteral("color: grey;"));
    column->addWidget(hint);
    auto *close = new QPushButton(t.closeText(), dialog);
    close->setObjectName(QStringLiteral("close"));
    column->addWidget(close, 0, Qt::AlignHCenter);
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });

    // Once, whether it finished or went with its window.
    auto closed = std::make_shared<std::function<void()>>(std::move(onClosed));
    // Both connections share one callback, emptied before it runs: finished calls it, and the
    // destroyed signal that follows on deletion finds nothing left to call.
    auto runClosed = [closed] {
        if (std::function<void()> run = std::exchange(*closed, {}))
            run();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, runClosed);
    QObject::connect(dialog, &QObject::destroyed, runClosed);
    // Does not wait for the user, so startPairing can check isOpen on the returned handle straight
    // away.
    dialog->open();
    return std::make_shared<DialogHandle>(dialog);
}

namespace {

// Registered when the library loads, as the other dialogs are.
const bool registered = [] {
    setPairingDialogPresenter(showPairingDialog);
    return true;
}();

} // namespace

} // namespace corvanta
