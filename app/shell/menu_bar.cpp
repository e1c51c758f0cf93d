// Menu-bar presence, window events and the program's end.
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "core/detached.h"
#include "core/log_service.h"
#include "platform/desktop_services.h"
#include "shell/home_controller.h"
#include "shell/theme_palette.h"
#include "shell/window_setup.h"

namespace corvanta {
namespace {

// Together these bound the wait in quitApp: 5'000 ms in naps of 50 ms is at most about 100 checks
// before the program ends regardless of work still running.
constexpr qint64 kQuitWaitMs = 5'000;
constexpr qint64 kQuitPollMs = 50;

// A plain mark in the menu bar: a ring with a dot, light on transparent.
QIcon trayIcon()
{
    QImage image(44, 44, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::trayGlyph(), 4));
    // Both circles share the centre (22, 22) of the 44-pixel image: 6 + 32/2 for the ring and 17 +
    // 10/2 for the dot. The 4-wide pen straddles the ring's outline, so the ring reaches from 4 to
    // 40 and is not cut at the edge.
    painter.drawEllipse(QRectF(6, 6, 32, 32));
    painter.setBrush(palette::trayGlyph());
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(17, 17, 10, 10));
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

} // namespace

// The keys must match the literals compared in handleTrayEvent; a key it does not know, such as
// the empty one, does nothing there.
QList<TrayMenuItem> HomeController::trayMenuItems()
{
    return {
        {QStringLiteral("show"), QStringLiteral("Apri Corvanta")},
        {QString(), QString()},
        {QStringLiteral("quit"), QStringLiteral("Esci")},
    };
}

bool HomeController::trayAvailable() const
{
    return m_services.tray && m_services.tray->isAvailable();
}

QCoro::Task<> HomeController::setUpTray()
{
    // Close prevention and the listener are set up even when there is no tray, because hideOnClose
    // must still see the close request in order to quit in that case.
    if (m_services.windowControl) {
        m_services.windowControl->setPreventClose(true);
        m_services.windowControl->addListener(this);
    }
    m_trayListening = true;
    if (!trayAvailable())
        co_return;
    TrayPresence &tray = *m_services.tray;
    tray.setIcon(trayIcon());
    tray.setToolTip(QStringLiteral("Corvanta"));
    tray.setMenu(trayMenuItems(), [this](const QString &key) { handleTrayEvent(key); });
    tray.setActivationHandler([this] { onTrayActivated(); });
    tray.show();
}

void HomeController::handleTrayEvent(const QString &key)
{
    if (!m_trayListening)
        return;
    if (key == QLatin1String("show"))
        showMainWindow();
    else if (key == QLatin1String("quit"))
        runDetached(quitApp());
}

void HomeController::onTrayActivated()
{
    if (m_trayListening)
        showMainWindow();
}

void HomeController::onWindowEvent(WindowEvent event)
{
    switch (event) {
    case WindowEvent::Close:
        hideOnClose();
        break;
    case WindowEvent::Focus:
    case WindowEvent::Restore:
        onWindowRegainedFocus();
        break;
    default:
        break;
    }
}

void HomeController::hideOnClose()
{
    // Without a menu-bar icon a hidden window could never come back: closing it
    // ends the program instead.
    if (trayAvailable())
        hideMainWindow();
    else
        runDetached(quitApp());
}

void HomeController::onWindowRegainedFocus()
{
    runDetached(volumes().quickRefresh());
}

void HomeController::showMainWindow()
{
    // The qualified name picks the free function; inside this method the plain name would find the
    // member itself.
    if (m_services.windowControl)
        corvanta::showMainWindow(*m_services.windowControl);
}

void HomeController::hideMainWindow()
{
    if (m_services.windowControl)
        m_services.windowControl->hide();
}

void HomeController::focusMainWindow()
{
    if (m_services.windowControl)
        m_services.windowControl->focus();
}

void HomeController::closeMainWindow()
{
    if (m_services.windowControl)
        m_services.windowControl->close();
}

QCoro::Task<> HomeController::quitApp()
{
    if (m_quitting)
        co_return;
    // Set before the first suspension, so a second quit request that arrives during the wait
    // returns at once instead of closing everything twice.
    m_quitting = true;

    // These calls only ask for a stop; the loop below waits for the work to end. A running mirror
    // is waited for too, but gets no request here.
    redraw([this] {
        volumes().requestScanCancel();
        safety().requestBackupCancel();
    });
    const qint64 deadline = clock().monotonicMs() + kQuitWaitMs;
    while ((volumes().scanning() || safety().backupRunning() || safety().mirrorRunning())
        && clock().monotonicMs() < deadline)
        co_await sleepFor(kQuitPollMs);

    // The catalogue is closed only after the wait, so work that stops in time can still use it. A
    // failed close is logged and the quit goes on, since the tray icon and the window must still
    // be taken down.
    if (catalogue().isOpen()) {
        try {
            co_await catalogue().close();
        } catch (...) {
            LogService::logUncaughtError(describeException(std::current_exception()), currentStackTrace());
        }
    }
    dispose();
    if (m_services.tray)
        m_services.tray->remove();
    if (m_services.windowControl)
        m_services.windowControl->destroy();
}

} // namespace corvanta
