#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"

namespace corvanta {

class CatalogueDatabase;
class SettingsStore;

// What the thumbnail work needs of the rest of the program; the shell implements it.
class ThumbnailHost {
public:
    virtual ~ThumbnailHost() = default;

    // The home screen still exists.
    virtual bool homeExists() const = 0;
    // Applies a change and asks the screen to redraw once.
    virtual void redraw(const std::function<void()> &change) = 0;
    // None before the catalogue is open.
    virtual std::shared_ptr<CatalogueDatabase> catalogue() const = 0;
    virtual const SettingsStore *settings() const = 0;
    virtual VolumeRootMap volumeRoots() const = 0;
    // A phone request within the last 15 s.
    virtual bool phoneSyncActive() const = 0;
    virtual bool backupRunning() const = 0;
    virtual bool mirrorRunning() const = 0;
    virtual QCoro::Task<> addFileIssue(QString hash, QString name, QString path, QString reason) = 0;
    virtual QCoro::Task<> refreshPins() = 0;
    virtual void runMapScript(const QString &script) = 0;
    virtual QString thumbnailsClearedText() const = 0;
};

} // namespace corvanta
