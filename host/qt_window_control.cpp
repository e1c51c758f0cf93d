/*
 * Carries out the app's window requests on a QMainWindow and reports back what happens to that
 * window. Requests go straight to Qt, while an event filter on the window sees its events before
 * the window does and turns them into WindowEvents for the listeners. Two flags decide the fate of
 * a close: it is held back while closing is prevented, unless destroy() has begun.
 */
#include "host/qt_window_control.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QWindowStateChangeEvent>

namespace corvanta::host {

// The window is also the QObject parent and deletes this object, so it must be created with new
// and not deleted by its maker.
QtWindowControl::QtWindowControl(QMainWindow *window)
    : QObject(window)
    , m_window(window)
{
    window->installEventFilter(this);
}

QCoro::Task<> QtWindowControl::initialise()
{
    co_return;
}

QCoro::Task<> QtWindowControl::waitUntilReadyToShow()
{
    // The native window is made here; it can then be changed before it is shown.
    m_window->winId();
    co_return;
}

bool QtWindowControl::isFullScreen() const
{
    return m_window->isFullScreen();
}
bool QtWindowControl::isMaximized() const
{
    return m_window->isMaximized();
}
bool QtWindowControl::isMinimized() const
{
    return m_window->isMinimized();
}
bool QtWindowControl::isVisible() const
{
    return m_window->isVisible();
}

// Changes the full-screen bit alone: a maximized window keeps its maximized bit and returns to
// that state on leaving full screen.
void QtWindowControl::setFullScreen(bool fullScreen)
{
    m_window->setWindowState(fullScreen ? (m_window->windowState() | Qt::WindowFullScreen)
                                        : (m_window->windowState() & ~Qt::WindowFullScreen));
}

void QtWindowControl::unmaximize()
{
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMaximized);
}

void QtWindowControl::restore()
{
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
}

void QtWindowControl::setSize(int width, int height)
{
    m_window->resize(width, height);
}

void QtWindowControl::setMinimumSize(int width, int height)
{
    m_window->setMinimumSize(width, height);
}

void QtWindowControl::setSkipTaskbar(bool skip)
{
    // Only Qt::Tool windows leave the taskbar; a main window never asks for it.
    Q_UNUSED(skip);
}

void QtWindowControl::setTitle(const QString &title)
{
    m_window->setWindowTitle(title);
}

void QtWindowControl::show()
{
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    // show() alone does not bring forward a window that is already visible, so it is raised and
    // activated as well.
    m_window->raise();
    m_window->activateWindow();
}

void QtWindowControl::hide()
{
    m_window->hide();
}

void QtWindowControl::focus()
{
    m_window->raise();
    m_window->activateWindow();
}

void QtWindowControl::close()
{
    m_window->close();
}

// Ends the program rather than the window object: exit(0) makes app.exec() in main() return once
// control is back in the event loop. The flag goes first so that a close arriving meanwhile is no
// longer held back.
void QtWindowControl::destroy()
{
    m_destroying = true;
    m_window->hide();
    QCoreApplication::exit(0);
}

void QtWindowControl::setPreventClose(bool prevent)
{
    m_preventClose = prevent;
}

void QtWindowControl::addListener(WindowListener *listener)
{
    // Null and repeated listeners are dropped, so one listener gets an event once. Listeners are
    // not owned.
    if (listener && !m_listeners.contains(listener))
        m_listeners.append(listener);
}

void QtWindowControl::removeListener(WindowListener *listener)
{
    m_listeners.removeAll(listener);
}

void QtWindowControl::emitEvent(WindowEvent event)
{
    // A listener that another one removes during this round is still in the copy and gets the
    // event.
    const auto listeners = m_listeners; // a listener may remove itself
    for (WindowListener *listener : listeners)
        listener->onWindowEvent(event);
}

bool QtWindowControl::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::Close:
        if (m_preventClose && !m_destroying) {
            // Close events start out accepted; ignoring it keeps the window open, and returning
            // true keeps it from the window's own handler. Listeners still hear of the attempt.
            event->ignore();
            emitEvent(WindowEvent::Close);
            return true;
        }
        emitEvent(WindowEvent::Close);
        break;
    case QEvent::WindowActivate:
        emitEvent(WindowEvent::Focus);
        break;
    case QEvent::WindowDeactivate:
        emitEvent(WindowEvent::Blur);
        break;
    case QEvent::Resize:
        // Both go out for each Qt event, so Resized comes with every step of a drag, not once at
        // its end.
        emitEvent(WindowEvent::Resize);
        emitEvent(WindowEvent::Resized);
        break;
    case QEvent::Move:
        emitEvent(WindowEvent::Move);
        emitEvent(WindowEvent::Moved);
        break;
    case QEvent::WindowStateChange: {
        const Qt::WindowStates before = static_cast<QWindowStateChangeEvent *>(event)->oldState();
        // Qt sends this event after the change, so the window already has the new state. Only bits
        // that differ are reported: from Maximized to Maximized|FullScreen gives EnterFullScreen
        // and no Unmaximize.
        const Qt::WindowStates now = m_window->windowState();
        const auto changed = [&](Qt::WindowState s, WindowEvent on, WindowEvent off) {
            if ((before & s) != (now & s))
                emitEvent((now & s) ? on : off);
        };
        changed(Qt::WindowMinimized, WindowEvent::Minimize, WindowEvent::Restore);
        changed(Qt::WindowMaximized, WindowEvent::Maximize, WindowEvent::Unmaximize);
        changed(Qt::WindowFullScreen, WindowEvent::EnterFullScreen, WindowEvent::LeaveFullScreen);
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace corvanta::host
