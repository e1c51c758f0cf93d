#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class ScanHost;

// What the automatic backups, the backup-now control and the warnings need of the
// program beyond the backup engine's host; the shell implements it.
class BackupTriggerHost {
public:
    virtual ~BackupTriggerHost() = default;

    // Owner of the timers' work: what follows a wait is dropped once it is gone.
    virtual QObject *context() = 0;
    // The scan slot every scan trigger claims, and the scan behind it.
    virtual ScanHost &scanHost() = 0;
    // The first drive list has been handled.
    virtual bool drivesInitialised() const = 0;
    virtual qint64 unsafeFileCount() const = 0;
    // A notice with one button; `action` runs when it is pressed.
    virtual void showNotice(
        const QString &text, qint64 durationMs, const QString &actionLabel, std::function<void()> action)
        = 0;
    virtual QCoro::Task<> scheduleAutoThumbnails() = 0;
    // The thumbnail countdown and retry stopped, the countdown cleared, a running pass asked to stop.
    virtual void stopAutomaticThumbnails() = 0;
};

} // namespace corvanta
