// Indexing a folder the user picks, and the registration every volume goes through.
#include <QDir>
#include <QPointer>
#include <QRegularExpression>

#include "catalogue/catalogue_database.h"
#include "catalogue/typed_queries.h"
#include "core/folder_choice.h"
#include "core/log_service.h"
#include "volumes/disk_info.h"
#include "volumes/folder_cover.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volume_dialogs.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

QString lastSegment(const QString &path)
{
    const QStringList segments = path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.last();
}

std::optional<Volume> alreadyIndexed(
    const std::vector<Volume> &volumes, const VolumeRootMap &roots, const QString &folder, const QString &serial)
{
    // A folder of the system disk is stored whole; one under a mount base is stored
    // without its root, so it matches only a volume mounted at that same root (the
    // same path on another disk is another volume).
    for (const Volume &volume : volumes) {
        if (!volume.scanFrom)
            continue;
        if (*volume.scanFrom == folder || roots.value(volume.id) == folder)
            return volume;
    }
    // Inside a volume's folder on the same disk: that volume already lists its files.
    return volumeCoveringFolder(volumes, roots, folder, diskSerialOf(serial));
}

} // namespace

QCoro::Task<qint64> VolumesPart::registerVolume(VolumeRegistration registration)
{
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        throw std::runtime_error("catalogue not open");
    VolumeRootMap roots = m_volumeRoots;
    VolumesHost *volumesHost = &host;
    BackupCountdownStarter starter = [volumesHost](qint64 volumeId, const QString &scanRoot, qint64 type) {
        volumesHost->startBackupCountdown(volumeId, scanRoot, type);
    };
    QCoro::Task<qint64> registering
        = corvanta::registerVolume(*database, roots, std::move(registration), std::move(starter));
    const qint64 id = co_await std::move(registering);
    if (roots.contains(id) && !m_volumeRoots.contains(id))
        mountVolume(id, roots.value(id));
    co_return id;
}

QCoro::Task<> VolumesPart::indexFolder(std::optional<QString> initialDirectory, std::optional<QString> serial)
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    if (!alive || !host.homeExists())
        co_return;
    if (!initialDirectory) {
        QCoro::Task<std::optional<QString>> intro
            = presentVolumeDialog(host.uiContext(), VolumeDialog{VolumeDialog::Kind::IndexFolderIntro, {}, {}, {}});
        const std::optional<QString> go = co_await std::move(intro);
        if (!alive || !go)
            co_return;
    }
    QCoro::Task<std::optional<QString>> choosing = chooseFolder(initialDirectory);
    const std::optional<QString> chosen = co_await std::move(choosing);
    if (!alive || !chosen || chosen->isEmpty() || !host.homeExists())
        co_return;
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;

    const QString folder = QDir::cleanPath(*chosen);
    const QString root = volumeRootOf(folder);
    QString defaultName = lastSegment(folder);
    if (defaultName.isEmpty()) {
        // "/" has no name of its own: the system disk's.
        const std::optional<VolumeInfo> system = co_await readVolumeInfo(QString());
        defaultName = system ? system->label : QStringLiteral("/");
    }
    mapHidden.reset();

    const std::vector<Volume> volumes = co_await selectFrom(*database, database->volumes()).selectAllRows();
    if (!alive)
        co_return;
    qint64 volumeId = 0;
    QString scanFolder = folder;
    if (const std::optional<Volume> existing
        = alreadyIndexed(volumes, m_volumeRoots, folder, serial.value_or(QString()))) {
        volumeId = existing->id;
        VolumeDialog question{VolumeDialog::Kind::FolderAlreadyIndexed, folder, existing->label, {}};
        QCoro::Task<std::optional<QString>> asking = presentVolumeDialog(host.uiContext(), std::move(question));
        const std::optional<QString> rescan = co_await std::move(asking);
        if (!alive || !rescan)
            co_return;
        // The rescan is the volume's: rows are relative to its own folder.
        const std::optional<QString> own = existing->scanFrom ? mountedPath(volumeId, *existing->scanFrom) : std::nullopt;
        if (own && *existing->scanFrom != folder)
            scanFolder = *own;
    } else {
        VolumeDialog question{VolumeDialog::Kind::NameVolume, folder, defaultName, {}};
        QCoro::Task<std::optional<QString>> asking = presentVolumeDialog(host.uiContext(), std::move(question));
        const std::optional<QString> typed = co_await std::move(asking);
        if (!alive || !typed)
            co_return;
        const QString trimmed = typed->trimmed();
        const QString label = trimmed.isEmpty() ? defaultName : trimmed;
        // A drive's serial belongs to the drive's own disk: given to a folder of another
        // disk, that disk's marker would take it and the two disks would become one.
        QString givenSerial = serial.value_or(QString());
        if (initialDirectory && volumeRootOf(QDir::cleanPath(*initialDirectory)) != root)
            givenSerial.clear();
        if (givenSerial.isEmpty()) {
            // A folder volume knows its disk: found again when the disk comes back, and
            // one place with the disk's other volumes.
            QCoro::Task<std::optional<VolumeInfo>> reading = readVolumeInfo(root);
            const std::optional<VolumeInfo> disk = co_await std::move(reading);
            if (!alive)
                co_return;
            if (disk && !disk->serial.isEmpty())
                givenSerial = folderVolumeSerial(disk->serial, folder);
        }
        const DiskSizes sizes = co_await volumeSizes(root);
        if (!alive)
            co_return;
        VolumeRegistration registration;
        registration.label = label;
        registration.rootPath = withTrailingSlash(root);
        registration.scanFolder = folder;
        registration.type = 0;
        registration.serial = givenSerial;
        registration.totalBytes = sizes.totalBytes;
        registration.freeBytes = sizes.freeBytes;
        QCoro::Task<qint64> registering = registerVolume(std::move(registration));
        volumeId = co_await std::move(registering);
        if (!alive)
            co_return;
        // The serial named a volume already known: its own folder is watched and
        // scanned, never the one just chosen.
        const auto known
            = std::find_if(volumes.begin(), volumes.end(), [volumeId](const Volume &v) { return v.id == volumeId; });
        if (known != volumes.end()) {
            const std::optional<QString> mounted
                = known->scanFrom ? mountedPath(volumeId, *known->scanFrom) : std::nullopt;
            if (!mounted) {
                log(QStringLiteral("[Scan] \"%1\" non collegato — saltato").arg(known->label));
                co_return;
            }
            scanFolder = *mounted;
        }
        startFileWatcher(scanFolder, volumeId);
        if (!host.homeExists())
            co_return;
    }

    // Waits for a running scan to end; a stop request meanwhile drops this scan.
    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait slot = co_await std::move(claiming);
    if (!alive || !slot)
        co_return;
    QCoro::Task<> scanning = scanVolume(volumeId, scanFolder, ScanFlags{false, true, true});
    co_await std::move(scanning);
    slot.claim->release();
    if (!alive || !host.homeExists())
        co_return;
    co_await host.refreshPins();
}

QCoro::Task<> VolumesPart::indexFolderAction()
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<> indexing = indexFolder();
    co_await std::move(indexing);
    if (alive && host.homeExists())
        co_await host.refreshAll();
}

} // namespace corvanta
