#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"
#include "core/path_service.h"

namespace corvanta {

class AppChannel;
class CatalogueDatabase;
class MapPart;
class SafetyPart;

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

    // The settings, guide and mirror-folder screens.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    virtual SafetyPart &safetyPart() = 0;
    virtual MapPart &mapPart() = 0;
    // The host program's channel (login item); null when there is none.
    virtual AppChannel *channel() const = 0;
    // Hides the map web view, waits two frames and 200 ms; the handle shows it again
    // when dropped, however the dialog ended.
    virtual QCoro::Task<std::shared_ptr<void>> prepareForAction() = 0;
    // Shows the map web view again while the home screen exists.
    virtual void onDialogClosed() = 0;
    virtual void showNotice(const QString &text, qint64 durationMs) = 0;
    virtual VolumeRootMap volumeRoots() const = 0;
};

} // namespace corvanta
