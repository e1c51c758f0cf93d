#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"

namespace corvanta {

// What the dialogs part needs of the program around it; the shell implements it.
class DialogsHost : public virtual PartHost {
public:
    // What dialogs are opened over (the main window).
    virtual QObject *uiContext() const = 0;
    // Declining the agreement closes the window (the program may stay in the tray).
    virtual void closeMainWindow() = 0;
    // The diagnostic log for the settings' log section: its path (empty while the log
    // service has not started), the viewer of its last lines and its folder.
    virtual QString logFilePath() const = 0;
    virtual QCoro::Task<> showLogViewer() = 0;
    virtual QCoro::Task<> openLogFolder() = 0;
};

} // namespace corvanta
