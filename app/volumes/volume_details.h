#pragma once

#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"

namespace corvanta {

class CatalogueDatabase;

// What the volume manager is opened with.
struct DiskDetailsConfig {
    std::shared_ptr<CatalogueDatabase> catalogueDatabase;
    std::function<QCoro::Task<>(Volume)> onRescanVolume;
    // Adds a folder as a volume, then opens the manager again.
    std::function<QCoro::Task<>()> onAddFolder;
    std::function<bool()> isBackupRunning;
    std::function<QCoro::Task<>(qint64)> onRescueOrphans;
};

struct DuplicateStat {
    qint64 extraCopies = 0;
    qint64 wastedBytes = 0;
};

// The volume manager's figures. Only live volume copies count: a volume, a non-empty
// path and a status other than missing.
struct VolumeStats {
    std::vector<Volume> volumeRows; // display order
    QMap<qint64, DuplicateStat> duplicateStats;
    QMap<qint64, qint64> trackedBytes;
    QMap<qint64, qint64> fileCounts;
    QMap<qint64, qint64> copyCounts;
    QMap<qint64, qint64> copyHistogram; // 1..4, 4 standing for four or more
    QMap<qint64, qint64> cloudOnlyCounts;
};

// Not ignored first, then ignored; each group by label in lower case.
void sortForVolumeManager(std::vector<Volume> &rows);
// A label naming a cloud provider, capitals as the providers write them.
bool isCloudFolderVolume(const Volume &volume);

QCoro::Task<std::vector<Volume>> readVolumeRows(std::shared_ptr<CatalogueDatabase> database);
// One aggregate query per figure, one more per cloud-folder volume; `rows` are sorted
// and kept in the result.
QCoro::Task<VolumeStats> readVolumeFigures(std::shared_ptr<CatalogueDatabase> database, std::vector<Volume> rows);

// The mounted drive holding a volume, matched by its serial (a system-disk folder
// volume by the disk's serial and "-"): its root with a trailing "/", or its free bytes.
QCoro::Task<std::optional<QString>> findMountRootBySerial(Volume volume);
QCoro::Task<std::optional<qint64>> findDriveFreeBytesBySerial(Volume volume);

// The edit window's working copy; nothing is written before a save.
struct VolumeEditState {
    QString labelText;
    QString scanFolderText;
    bool ignored = false;
    bool isBackup = false;
    std::optional<QString> backupPath;
    bool orphanOnly = false;
    std::optional<QString> mountRoot; // without its trailing "/"; the system disk's is ""
    std::optional<qint64> driveFreeBytes;
};

QCoro::Task<VolumeEditState> loadVolumeEditState(std::shared_ptr<CatalogueDatabase> database, Volume volume);

// The scan folder a save stores: the stored one for an empty field; a path on this
// volume's own disk without its mount root; a stored form as typed; a path on another
// disk never (the stored one stays).
QString scanFolderToStore(const QString &typed, const Volume &volume, const std::optional<QString> &mountRoot);

// Label, scan folder, ignored, backup flag, backup path, then the orphan-only switch;
// last, a backup folder outside the scan folder gets a scan folder that holds it.
QCoro::Task<> writeVolumeEditState(std::shared_ptr<CatalogueDatabase> database, Volume volume, VolumeEditState state);
// A scan folder may move up to the disk's root only on a disk under a mount base.
bool rootMayBeScanned(const VolumeEditState &state);
// The backup folder a save would have to refuse: no scan folder short of the system
// disk's root holds both it and the scan folder. None when the save may go ahead.
std::optional<QString> backupFolderRefusal(const Volume &volume, const VolumeEditState &state);

// Only the volumes row: its copies, files and marker stay.
QCoro::Task<> deleteVolumeRow(std::shared_ptr<CatalogueDatabase> database, qint64 volumeId);

// The backup folder picked for a volume, on that volume's own disk.
struct BackupFolderChoice {
    enum class Result {
        NotConnected,
        Cancelled,
        OtherDisk,
        Chosen,
    };
    Result result = Result::Cancelled;
    QString backupPath; // stored form, when chosen
};
QCoro::Task<BackupFolderChoice> chooseBackupFolder(Volume volume, QString confirmButtonText);

} // namespace corvanta

namespace corvanta {

// The volume manager's screen; set by the screens' side when it loads (tests set their
// own). Completes when the user has closed it; without one it completes at once.
using VolumeManagerPresenter = std::function<QCoro::Task<>(QObject *uiContext, DiskDetailsConfig config)>;
void setVolumeManagerPresenter(VolumeManagerPresenter presenter);
QCoro::Task<> presentVolumeManager(QObject *uiContext, DiskDetailsConfig config);

} // namespace corvanta
