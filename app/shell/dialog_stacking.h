#pragma once

class QWidget;

namespace corvanta {

// Keeps the dialogs over the main window in front of it when the main window's native
// window is replaced. Qt makes a new one when the map's web view joins the window (it
// needs a surface of another kind); a dialog shown before still names the old one as
// the window it stands over, so the window manager lets the main window cover it and a
// modal dialog leaves nothing clickable.
void keepDialogsInFront(QWidget *mainWindow);

// Points every shown window whose parent lies in `mainWindow`'s tree at its parent's
// current native window and raises the modal ones; what keepDialogsInFront runs.
void restackDialogs(QWidget *mainWindow);

} // namespace corvanta
