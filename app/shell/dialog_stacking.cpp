/*
 * An event filter on the main window notices when its native handle changes and links the dialogs'
 * native windows to the new one. keepDialogsInFront installs the filter as a child of the main
 * window, so it is destroyed with it. Each change runs restackDialogs at once and again from the
 * event loop, and running it twice does no harm because links that are already right are left
 * alone.
 */
#include "shell/dialog_stacking.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace corvanta {
namespace {

// Walks up the parent chain. The main window counts as belonging to itself, which is why
// restackDialogs excludes it separately.
bool belongsTo(const QWidget *widget, const QWidget *mainWindow)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w == mainWindow)
            return true;
    }
    return false;
}

class DialogStacking final : public QObject {
public:
    explicit DialogStacking(QWidget *mainWindow)
        : QObject(mainWindow)
        , m_window(mainWindow)
    {
        mainWindow->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::WinIdChange) {
            restackDialogs(m_window);
            // Once more after the new window is on screen: mapping it raises it.
            QPointer<QWidget> window = m_window;
            QTimer::singleShot(0, this, [window] {
                if (window)
                    restackDialogs(window);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> m_window;
};

} // namespace

void restackDialogs(QWidget *mainWindow)
{
    if (!mainWindow)
        return;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top == mainWindow || !top->isVisible() || !top->parentWidget() || !belongsTo(top, mainWindow))
            continue;
        QWindow *own = top->windowHandle();
        QWindow *over = top->parentWidget()->window()->windowHandle();
        // Without both native windows there is nothing to link, and a window must not become its
        // own transient parent.
        if (!own || !over || own == over)
            continue;
        if (own->transientParent() != over)
            own->setTransientParent(over);
        if (top->isModal())
            top->raise();
    }
}

void keepDialogsInFront(QWidget *mainWindow)
{
    if (mainWindow)
        new DialogStacking(mainWindow);
}

} // namespace corvanta
