#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/path_service.h"

namespace corvanta {

class SqlExecutor;
class SettingsStore;

// The controller as the backup engine and the folder mirror see it. The shell
// implements it; tests give their own.
class BackupHost {
public:
    virtual ~BackupHost() = default;

    virtual const SqlExecutor &catalogue() const = 0;
    virtual SettingsStore *settings() const = 0;
    virtual bool homeExists() const = 0;
    virtual void requestRedraw() = 0;
    virtual VolumeRootMap volumeRoots() const = 0;
    virtual QCoro::Task<bool> isVolumeDiskMounted(Volume volume) = 0;

    virtual bool isPhoneSyncActive() const = 0;
    // Monotonic ms of the phone's last request, none when it never came.
    virtual std::optional<qint64> lastPhoneActivityAt() const = 0;
    virtual QCoro::Task<bool> isSystemIdle(int minutes) = 0;
    virtual bool startNowRequested() const = 0;
    virtual void setStartNowRequested(bool requested) = 0;
    virtual void setPauseText(const QString &text) = 0;
    virtual void setHideMapWebView(bool hidden) = 0;

    // Free space of the volume as shown beside the progress, none when unmounted.
    virtual QCoro::Task<std::optional<QString>> volumeFreeSpaceText(qint64 volumeId) = 0;
    virtual QCoro::Task<> refreshPins() = 0;
    virtual void showNotice(const QString &text, qint64 durationMs) = 0;
    // A dialog with one "OK" button; completes when it is closed.
    virtual QCoro::Task<> showMessageDialog(const QString &title, const QString &text) = 0;
    // A desktop notification; failures are the host's to swallow.
    virtual void notify(const QString &title, const QString &body) = 0;
    // The process environment's HOME (the mirror's default folder).
    virtual QString homeEnvironment() const = 0;
};

} // namespace corvanta
