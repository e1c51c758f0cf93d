/*
 * Separates the application's logic from the real window: commands and state queries go out
 * through WindowControl, and changes come back as WindowEvent values through listeners registered
 * on it. Both classes are abstract, so the logic can run over another implementation. initialise
 * and waitUntilReadyToShow return tasks to be awaited, while the other calls are plain functions.
 */
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

enum class WindowEvent {
    Close,
    Focus,
    Blur,
    Maximize,
    Unmaximize,
    Minimize,
    Restore,
    Resize,
    Resized,
    Move,
    Moved,
    EnterFullScreen,
    LeaveFullScreen,
    Docked,
    Undocked
};

class WindowListener {
public:
    virtual ~WindowListener() = default;
    // One entry serves every kind of change and gets the kind alone, without a size or position.
    virtual void onWindowEvent(WindowEvent event) = 0;
};

// The window operations App uses; the host implements them over its main window.
// Sizes are logical pixels.
class WindowControl {
public:
    virtual ~WindowControl() = default;

    virtual QCoro::Task<> initialise() = 0;
    virtual QCoro::Task<> waitUntilReadyToShow() = 0;
    virtual bool isFullScreen() const = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isVisible() const = 0;
    virtual void setFullScreen(bool fullScreen) = 0;
    virtual void unmaximize() = 0;
    virtual void restore() = 0;
    virtual void setSize(int width, int height) = 0;
    virtual void setMinimumSize(int width, int height) = 0;
    virtual void setSkipTaskbar(bool skip) = 0;
    virtual void setTitle(const QString &title) = 0;
    virtual void show() = 0; // visible and active
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void close() = 0;
    virtual void destroy() = 0; // ends the program
    virtual void setPreventClose(bool prevent) = 0;
    virtual void addListener(WindowListener *listener) = 0;
    virtual void removeListener(WindowListener *listener) = 0;
};

} // namespace corvanta
