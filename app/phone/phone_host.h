#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/part_host.h"
#include "core/path_service.h"

namespace corvanta {

class CatalogueDatabase;
class MergeHost;
class PhoneMediaHost;
class ScanHost;

// What the phone part needs of the program around it; the shell implements it.
class PhoneHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    // The first-run welcome is over: the start-up may go on.
    virtual void completeFirstScanDone() = 0;
    // The support folder the phone link keeps its files in.
    virtual void setDataDir(const QString &path) = 0;
    // The messaging-app preference the phone app leaves in "scan_prefs.json".
    virtual void setSkipWhatsApp(bool skip) = 0;
    // Mounted volumes now: volume id → mounted scan folder.
    virtual VolumeRootMap volumeRoots() const = 0;
    virtual bool scanning() const = 0;
    // A full rescan of every mounted volume, not awaited; it marks the scan running itself.
    virtual void startRescanAllVolumes() = 0;
    // A file received from the phone is stored: the file count shown rises by one after
    // the next frame, while the home screen exists.
    virtual void addStoredFileToCount() = 0;
    // Hands a received file on a volume to the watchers' create handler, which pins it
    // when its metadata holds a position. Not awaited.
    virtual void pinReceivedFile(const QString &path, qint64 volumeId) = 0;
    // The map's pins read again from the catalogue.
    virtual QCoro::Task<> refreshPins() = 0;
    // The thumbnail cache and copy paths the media routes use.
    virtual PhoneMediaHost &mediaHost() = 0;
    // The Trash, the pending deletions and the preferences the merge uses; none
    // where no merge is served.
    virtual MergeHost *mergeHost() { return nullptr; }
    // Where the part's dialogs open.
    virtual QObject *uiContext() const = 0;
    // Hides the map for a dialog (prepareForAction); onDialogClosed shows it again.
    virtual QCoro::Task<> prepareForPhoneDialog() = 0;
    virtual void onDialogClosed() = 0;
    // The owners of the volumes' copies: each volume's serial and its id in decimal.
    virtual QCoro::Task<QStringList> volumeOwnerIds() = 0;

    // The cable import's reach into the volumes; until a host gives them no volume is
    // mounted and nothing is scanned.
    // Where a registered volume's folder is now, or none when it is not mounted.
    virtual std::optional<QString> mountedPath(qint64 volumeId, const QString &relative) const
    {
        Q_UNUSED(volumeId)
        Q_UNUSED(relative)
        return std::nullopt;
    }
    // The disk at the volume's mount root is really that volume's disk.
    virtual QCoro::Task<bool> isVolumeDiskMounted(Volume volume)
    {
        Q_UNUSED(volume)
        co_return false;
    }
    // The scan slot and the scan, for an import's scan of its destination.
    virtual ScanHost *importScanHost() { return nullptr; }
    // A plain-text notice over the window for durationMs.
    virtual void showNotice(const QString &text, qint64 durationMs)
    {
        Q_UNUSED(text)
        Q_UNUSED(durationMs)
    }
};

} // namespace corvanta
