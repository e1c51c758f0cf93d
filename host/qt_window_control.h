/*
 * Declares the window control that main() puts into HostServices, both a QObject, for the event
 * filter and parent ownership, and the app's WindowControl interface. Its state is two close flags
 * and the listener list; size and window state are read from the window itself.
 */
#pragma once

#include <QList>
#include <QObject>

#include "platform/window_control.h"

class QMainWindow;

namespace corvanta::host {

// The window operations over the host's QMainWindow.
class QtWindowControl final
    : public QObject
    , public WindowControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QtWindowControl)
public:
    explicit QtWindowControl(QMainWindow *window);

    QCoro::Task<> initialise() override;
    QCoro::Task<> waitUntilReadyToShow() override;
    bool isFullScreen() const override;
    bool isMaximized() const override;
    bool isMinimized() const override;
    bool isVisible() const override;
    void setFullScreen(bool fullScreen) override;
    void unmaximize() override;
    void restore() override;
    void setSize(int width, int height) override;
    void setMinimumSize(int width, int height) override;
    void setSkipTaskbar(bool skip) override;
    void setTitle(const QString &title) override;
    void show() override;
    void hide() override;
    void focus() override;
    void close() override;
    void destroy() override;
    void setPreventClose(bool prevent) override;
    void addListener(WindowListener *listener) override;
    void removeListener(WindowListener *listener) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void emitEvent(WindowEvent event);

    // Also this object's parent, so it is not deleted here.
    QMainWindow *m_window;
    // While true, a close request is reported to the listeners but the window stays open.
    bool m_preventClose = false;
    // Set by destroy() and not cleared again; it overrides m_preventClose.
    bool m_destroying = false;
    // Not owned; a listener must be removed before it is deleted.
    QList<WindowListener *> m_listeners;
};

} // namespace corvanta::host
