#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"
#include "core/path_service.h"

namespace corvanta {

class AppChannel;
class CatalogueDatabase;

// What the safety part needs of the program around it; the shell implements it.
class SafetyHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    virtual VolumeRootMap volumeRoots() const = 0;
    // Where the part's dialogs open.
    virtual QObject *uiContext() const = 0;
    virtual AppChannel *channel() const = 0;

    virtual QSet<QString> selectedFileIds() const = 0;
    virtual void clearSelection() = 0;
    // Drops the pins of these fingerprints from `gpsPins` and `filteredPins`.
    virtual void removePins(const QSet<QString> &hashes) = 0;
    // The file leaves the unsafe-files list and both pin lists.
    virtual void removeFileFromLists(const QString &hash) = 0;
    virtual QCoro::Task<> refreshPins() = 0;
    virtual bool browserOpen() const = 0;
    virtual QCoro::Task<> loadLocationBrowser() = 0;
    virtual QCoro::Task<QString> thumbnailPathFor(QString hash) = 0;

    // The map view gives way to a dialog; the returned object shows it again when
    // it goes, however the step ended.
    virtual std::shared_ptr<void> markDialogOpen() = 0;
    virtual QCoro::Task<std::shared_ptr<void>> prepareForAction() = 0;

    // The volumes' watchers ignore events on the path until then (monotonic ms): a
    // repair's Trash move must not read as a deleted copy.
    virtual void holdWatchedPath(const QString &path, qint64 untilMs)
    {
        Q_UNUSED(path)
        Q_UNUSED(untilMs)
    }

    // Per paired phone (by device id), when the pending list last went to it (epoch ms).
    virtual QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt() = 0;
};

} // namespace corvanta
