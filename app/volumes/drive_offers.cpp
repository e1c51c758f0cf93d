// The three drive offers: a new disk, the system disk's own folders, a known disk back.
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <cmath>
#include <exception>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "catalogue/typed_queries.h"
#include "core/folder_choice.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "volumes/backup_folder.h"
#include "volumes/disk_info.h"
#include "volumes/drive_offer_dialogs.h"
#include "volumes/drive_watch.h"
#include "volumes/folder_cover.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

constexpr qint64 kKnownDiskAutoCloseMs = 5000;
// Binary gigabytes: a disk of 500,000,000,000 bytes divides to 465.66 and is shown as 466.
constexpr double kBytesPerGb = 1'073'741'824.0;

// "USB" at "/media/u/USB" reads "USB (/media/u/USB)"; a disk without a label shows only its root.
QString displayNameOf(const QString &label, const QString &root)
{
    return label.isEmpty() ? root : label + QStringLiteral(" (") + root + QLatin1Char(')');
}

QString sizeInGb(qint64 totalBytes)
{
    return QString::number(std::llround(double(totalBytes) / kBytesPerGb));
}

// The scan of registered volumes after an offer: force and immediate, one after another.
struct OfferScan {
    qint64 volumeId = 0;
    QString folder;
};

// The scan slot an offer holds: dropped on every way out, which clears `scanning`, but
// never through a part that has gone meanwhile.
struct HeldScanSlot {
    ScanClaimWait wait;
    QPointer<QObject> alive;
    // The body runs before the member `wait` is destroyed. With the owner gone the claim is
    // abandoned first; with the owner alive nothing happens here and the claim is left to its own
    // destructor.
    ~HeldScanSlot()
    {
        if (wait.claim && !alive)
            wait.claim->abandon();
    }
    explicit operator bool() const { return bool(wait); }
    // Gives the slot back before the end of the scope, so that work after the scans does not hold
    // it. Does nothing once the owner has gone.
    void release()
    {
        if (wait.claim && alive)
            wait.claim->release();
    }
};

// A stored scan folder may be written in full or without its volume root, so both spellings are
// compared. A volume without a scan folder never matches.
bool isScanFolderOfAny(const std::vector<Volume> &volumes, const QString &folder)
{
    const QString stripped = stripVolumeRoot(folder);
    return std::any_of(volumes.begin(), volumes.end(),
        [&](const Volume &v) { return v.scanFrom && (*v.scanFrom == folder || *v.scanFrom == stripped); });
}

} // namespace

// Asks what a newly found disk is for and carries out the answer. All answers but the main archive
// finish inside the switch; that one goes on below it with a second dialog, a folder choice and a
// scan.
QCoro::Task<> VolumesPart::showNewDriveDialog(NewDriveOffer offer)
{
    // The coroutine can resume after the object has gone, so this guarded pointer is tested
    // between an await and the next use of members.
    QPointer<QObject> alive(host.context());
    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    const QString displayName = displayNameOf(offer.label, offer.root);
    const QString size = sizeInGb(offer.totalBytes);
    DriveOfferDialog dialog;
    dialog.kind = DriveOfferDialog::Kind::NewDrive;
    dialog.driveName = displayName;
    dialog.sizeGb = size;
    std::optional<DriveOfferAnswer> answer;
    try {
        QCoro::Task<std::optional<DriveOfferAnswer>> asking = presentDriveOffer(host.uiContext(), dialog);
        answer = co_await std::move(asking);
    } catch (...) {
        // The serial is released on the throwing way out as well as on the normal one, as long as
        // the object still lives.
        if (alive)
            releasePromptedRoot(offer.serial);
        throw;
    }
    if (!alive)
        co_return;
    releasePromptedRoot(offer.serial);
    // A dialog closed without a button counts as Cancel, which reaches the default case and
    // registers nothing.
    const DriveOfferAnswer choice = answer.value_or(DriveOfferAnswer::Cancel);
    // The main archive keeps the handle from prepareForAction because another dialog follows at
    // once; it is dropped further down, just before the folder choice.
    if (choice != DriveOfferAnswer::MainArchive)
        mapHidden.reset();
    const QString mountFolder = withTrailingSlash(offer.root);

    // Shared by Ignore and ImportFromHere: both record the whole disk as ignored, and the import
    // starts only after that record has been made.
    VolumeRegistration ignored;
    ignored.label = displayName;
    ignored.rootPath = mountFolder;
    ignored.scanFolder = mountFolder;
    ignored.type = offer.type;
    ignored.serial = offer.serial;
    ignored.ignored = true;
    ignored.totalBytes = offer.totalBytes;
    ignored.freeBytes = offer.freeBytes;

    switch (choice) {
    case DriveOfferAnswer::Ignore: {
        QCoro::Task<qint64> registering = registerVolume(ignored);
        co_await std::move(registering);
        co_return;
    }
    case DriveOfferAnswer::ImportFromHere: {
        QCoro::Task<qint64> registering = registerVolume(ignored);
        co_await std::move(registering);
        if (!alive)
            co_return;
        QCoro::Task<> importing = host.importFromUsb(mountFolder);
        co_await std::move(importing);
        co_return;
    }
    case DriveOfferAnswer::Index: {
        QCoro::Task<> indexing = indexFolder(mountFolder, offer.serial);
        co_await std::move(indexing);
        co_return;
    }
    case DriveOfferAnswer::SafetyCopy: {
        QCoro::Task<std::optional<QString>> choosing = chooseFolder(mountFolder, host.useForBackupText());
        const std::optional<QString> chosen = co_await std::move(choosing);
        if (!alive || !chosen || chosen->isEmpty())
            co_return;
        // A backup folder on another disk would be registered under this disk's serial
        // and mount: its files would seem to be here.
        if (withTrailingSlash(volumeRootOf(QDir::cleanPath(*chosen))).toLower() != mountFolder.toLower()) {
            host.showVolumeNotice(VolumeNotice::BackupFolderMustBeOnDisk);
            co_return;
        }
        // The path is cleaned before the backup folder is derived from it. The result serves as
        // both scan folder and backup path, so the volume covers the backup folder and not the
        // rest of the disk.
        const QString backup = backupFolderPath(QDir::cleanPath(*chosen));
        VolumeRegistration registration;
        // The display name already carries the root, giving for example "USB (/media/u/USB)
        // (466GB)".
        registration.label = displayName + QStringLiteral(" (") + size + QStringLiteral("GB)");
        registration.rootPath = mountFolder;
        registration.scanFolder = backup;
        registration.backupPath = backup;
        registration.isBackup = true;
        registration.type = offer.type;
        registration.serial = offer.serial;
        registration.totalBytes = offer.totalBytes;
        registration.freeBytes = offer.freeBytes;
        QCoro::Task<qint64> registering = registerVolume(std::move(registration));
        co_await std::move(registering);
        co_return;
    }
    case DriveOfferAnswer::MainArchive:
        break;
    default:
        co_return;
    }

    // Main archive.
    if (!host.homeExists())
        co_return;
    DriveOfferDialog info;
    info.kind = DriveOfferDialog::Kind::MainArchiveInfo;
    QCoro::Task<std::optional<DriveOfferAnswer>> informing = presentDriveOffer(host.uiContext(), info);
    // The answer is dropped on purpose of the flow: closing this notice with Escape leads to the
    // folder choice just as its button does.
    co_await std::move(informing);
    // Both conditions were tested before the dialog, but either may have changed while it was
    // open.
    if (!alive || !host.homeExists())
        co_return;
    mapHidden.reset();
    QCoro::Task<std::optional<QString>> choosing = chooseFolder(mountFolder);
    const std::optional<QString> picked = co_await std::move(choosing);
    if (!alive || !picked || picked->isEmpty())
        co_return;
    const QString chosen = QDir::cleanPath(*picked);
    // The shared pointer held here keeps the database alive through the awaits below.
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;

    VolumeRegistration registration;
    registration.label = displayName + QStringLiteral(" (") + size + QStringLiteral("GB) · ") + chosen;
    registration.scanFolder = chosen;
    const QString chosenRoot = volumeRootOf(chosen);
    // Both roots get a trailing slash and lower case, so "/media/u/USB" and "/media/u/usb/" count
    // as the same disk. Only then do the offer's serial, type and sizes apply.
    if (withTrailingSlash(chosenRoot).toLower() == mountFolder.toLower()) {
        registration.rootPath = mountFolder;
        registration.type = offer.type;
        registration.serial = offer.serial;
        registration.totalBytes = offer.totalBytes;
        registration.freeBytes = offer.freeBytes;
    } else {
        // A folder of another disk is that disk's volume, as a folder indexed by hand:
        // under this disk's mount and serial it would be looked for here, and the other
        // disk's marker would take this disk's serial.
        QCoro::Task<DiskSizes> sizing = volumeSizes(chosenRoot);
        const DiskSizes sizes = co_await std::move(sizing);
        if (!alive)
            co_return;
        // The serial is left unset here and the sizes are read afresh, since those in the offer
        // describe the other disk.
        registration.rootPath = withTrailingSlash(chosenRoot);
        registration.type = 0;
        registration.totalBytes = sizes.totalBytes;
        registration.freeBytes = sizes.freeBytes;
    }

    // Waits its turn behind a running scan, then registers and scans holding the slot.
    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait waited = co_await std::move(claiming);
    // Wrapped before the test below, so a claim won after the object has gone is abandoned by the
    // slot's destructor.
    HeldScanSlot slot{std::move(waited), alive};
    if (!alive || !slot)
        co_return;
    QCoro::Task<std::vector<Volume>> reading = selectFrom(*database, database->volumes()).selectAllRows();
    // Has to be read before registering: afterwards the new volume would be in the list too, and a
    // new id could no longer be told from one that existed.
    const std::vector<Volume> before = co_await std::move(reading);
    if (!alive)
        co_return;
    QCoro::Task<qint64> registering = registerVolume(std::move(registration));
    const qint64 volumeId = co_await std::move(registering);
    if (!alive || !host.homeExists())
        co_return;
    QString folder = chosen;
    // A serial already known keeps its own folder; the chosen one is not its.
    const auto known
        = std::find_if(before.begin(), before.end(), [volumeId](const Volume &v) { return v.id == volumeId; });
    if (known != before.end()) {
        // An existing volume is scanned at its own folder. If it has none, or the folder is not
        // mounted now, the scan is skipped with a log line and the slot is freed on return.
        const std::optional<QString> mounted = known->scanFrom ? mountedPath(volumeId, *known->scanFrom) : std::nullopt;
        if (!mounted) {
            log(QStringLiteral("[Scan] \"%1\" non collegato — saltato").arg(known->label));
            co_return;
        }
        folder = *mounted;
    }
    QCoro::Task<> scanning = scanVolume(volumeId, folder, ScanFlags{false, true, true});
    co_await std::move(scanning);
    if (!alive)
        co_return;
    // The slot covers the registration and the scan; refreshing the pins does not need it, so
    // waiting scans can start.
    slot.release();
    if (!host.homeExists())
        co_return;
    co_await host.refreshPins();
}

// Offers the user's standard folders on the system disk, with any cloud folders found, and makes
// each accepted folder a volume of its own. All of them are registered first and scanned
// afterwards, under one scan slot.
QCoro::Task<> VolumesPart::offerMacDisk(QString serial, qint64 totalBytes, qint64 freeBytes, qint64 type)
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    if (!alive)
        co_return;
    CloudFolderMap cloud;
    std::optional<bool> offered;
    if (const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase()) {
        const SettingsStore settings(*database);
        QCoro::Task<std::optional<bool>> reading = settings.getLocalFlag(*database, settingsKey::cloudFoldersOffered);
        offered = co_await std::move(reading);
        if (!alive)
            co_return;
    }
    // A flag never stored, or no database to read it from, counts as not yet offered. When the
    // flag is set, `cloud` stays empty, and both the dialog and the registration below pass over
    // cloud folders.
    if (!offered.value_or(false)) {
        try {
            // The list is assigned only when detection succeeds, so after an error the offer goes
            // on with the standard folders alone.
            cloud = detectCloudFolders();
        } catch (const std::exception &error) {
            log(QStringLiteral("[Volume] cartelle cloud non leggibili: %1").arg(QString::fromLocal8Bit(error.what())));
        }
    }
    const QList<UserFolder> folders = defaultUserFolders();
    QStringList lines;
    for (const UserFolder &folder : folders)
        lines << QStringLiteral("• ") + folder.path;
    DriveOfferDialog dialog;
    dialog.kind = DriveOfferDialog::Kind::MacDisk;
    dialog.folderList = lines.join(QLatin1Char('\n'));
    // Only provider names go into the dialog; the folders stay in `cloud` for the registration
    // after the answer.
    for (const auto &[provider, folder] : cloud)
        dialog.cloudProviders << provider;
    std::optional<DriveOfferAnswer> answer;
    try {
        QCoro::Task<std::optional<DriveOfferAnswer>> asking = presentDriveOffer(host.uiContext(), dialog);
        answer = co_await std::move(asking);
    } catch (...) {
        if (alive)
            releasePromptedRoot(serial);
        throw;
    }
    if (!alive)
        co_return;
    releasePromptedRoot(serial);
    mapHidden.reset();
    // Closing without a button counts as Skip, which registers nothing.
    const DriveOfferAnswer choice = answer.value_or(DriveOfferAnswer::Skip);
    if (choice == DriveOfferAnswer::Browse) {
        QCoro::Task<> indexing = indexFolder(QStringLiteral("/"));
        co_await std::move(indexing);
        co_return;
    }
    if (choice != DriveOfferAnswer::Scan)
        co_return;
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;

    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait waited = co_await std::move(claiming);
    // Held from here until the last scan, so the volumes registered below are scanned without
    // giving up the turn in between.
    HeldScanSlot slot{std::move(waited), alive};
    if (!alive || !slot)
        co_return;
    const QString language = host.uiLanguage();
    std::vector<OfferScan> scans;
    // A home folder some volume already holds (indexed by hand, say) is left to it.
    QCoro::Task<std::vector<Volume>> readingKnown = selectFrom(*database, database->volumes()).selectAllRows();
    // Serves two tests in the loop: whether a folder is already covered, and whether the id that
    // comes back belongs to an older volume.
    const std::vector<Volume> knownBefore = co_await std::move(readingKnown);
    if (!alive)
        co_return;
    for (const UserFolder &folder : folders) {
        // A standard folder that is missing, or is a plain file, is left out without a message.
        if (!QFileInfo(folder.path).isDir())
            continue;
        if (const std::optional<Volume> covering = volumeCoveringFolder(knownBefore, m_volumeRoots, folder.path, serial)) {
            log(QStringLiteral("[Volume] Cartella già coperta dal volume \"%1\", non registrata di nuovo: %2")
                    .arg(covering->label, folder.path));
            continue;
        }
        VolumeRegistration registration;
        registration.label = userFolderLabel(folder, language);
        registration.rootPath = QStringLiteral("/");
        registration.scanFolder = folder.path;
        registration.type = type;
        // All these volumes share one disk, so the folder name makes each serial distinct: "AB12"
        // becomes "AB12-" and the English name, which does not change with the interface language.
        registration.serial = serial + QLatin1Char('-') + folder.englishName;
        registration.totalBytes = totalBytes;
        registration.freeBytes = freeBytes;
        QCoro::Task<qint64> registering = registerVolume(std::move(registration));
        const qint64 id = co_await std::move(registering);
        if (!alive)
            co_return;
        // An id known before is a volume with a folder of its own, scanned on its own terms.
        if (std::none_of(knownBefore.begin(), knownBefore.end(), [id](const Volume &v) { return v.id == id; }))
            scans.push_back(OfferScan{id, folder.path});
    }
    if (!cloud.empty()) {
        // The cloud offer may have registered a folder while this dialog was open: a
        // second volume over it would count each of its files twice.
        QCoro::Task<std::vector<Volume>> reading = selectFrom(*database, database->volumes()).selectAllRows();
        // This second read also sees the home folders registered just above, so a cloud folder
        // lying inside one of them is left out.
        const std::vector<Volume> known = co_await std::move(reading);
        if (!alive)
            co_return;
        for (const auto &[provider, folder] : cloud) {
            if (!QFileInfo(folder).isDir() || isScanFolderOfAny(known, folder)
                || volumeCoveringFolder(known, m_volumeRoots, folder, serial))
                continue;
            VolumeRegistration registration;
            registration.label = provider;
            registration.rootPath = QStringLiteral("/");
            registration.scanFolder = folder;
            registration.type = type;
            // Same scheme as for the home folders, with the provider as suffix, for example
            // "AB12-Dropbox".
            registration.serial = serial + QLatin1Char('-') + provider;
            registration.totalBytes = totalBytes;
            registration.freeBytes = freeBytes;
            QCoro::Task<qint64> registering = registerVolume(std::move(registration));
            const qint64 id = co_await std::move(registering);
            if (!alive)
                co_return;
            scans.push_back(OfferScan{id, folder});
        }
    }
    // The registrations stand even when home has closed meanwhile; only the scans are dropped.
    if (scans.empty() || !host.homeExists())
        co_return;
    // Each scan is awaited before the next starts: home folders first, then cloud folders, in the
    // order they were registered.
    for (const OfferScan &scan : scans) {
        QCoro::Task<> scanning = scanVolume(scan.volumeId, scan.folder, ScanFlags{false, true, true});
        co_await std::move(scanning);
        if (!alive)
            co_return;
    }
    slot.release();
    if (host.homeExists())
        co_await host.refreshPins();
}

// Asks what to do with a disk that has come back, for at most five seconds. An empty answer has
// two meanings here, told apart by `expired`: the time ran out, or the user closed the dialog.
QCoro::Task<> VolumesPart::offerKnownDisk(Volume row, QString mountFolder)
{
    QPointer<QObject> alive(host.context());
    const QString serial = row.serialNumber.value_or(QString());
    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    if (!alive)
        co_return;
    // Shared with the timer's callback and the dialog's side, which fills in `close`; shared
    // ownership keeps it valid whichever of them finishes last.
    auto closer = std::make_shared<DriveOfferCloser>();
    auto expired = std::make_shared<bool>(false);
    Timer autoClose;
    autoClose.startSingleShot(kKnownDiskAutoCloseMs, [closer, expired] {
        // Only a dialog still open closes by time.
        if (!closer->close)
            return;
        *expired = true;
        closer->close();
    });
    setOfferDialogShowing(true);
    DriveOfferDialog dialog;
    dialog.kind = DriveOfferDialog::Kind::KnownDisk;
    dialog.driveName = row.label;
    dialog.backupVolume = row.isBackup;
    dialog.closer = closer;
    std::optional<DriveOfferAnswer> answer;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<DriveOfferAnswer>> asking = presentDriveOffer(host.uiContext(), dialog);
        answer = co_await std::move(asking);
    } catch (...) {
        // Kept instead of thrown on, so that the clean-up below is written once and runs for a
        // failure as for an answer.
        failure = std::current_exception();
    }
    // Stopped before the test of `alive`, since the timer is a local and needs nothing from the
    // object.
    autoClose.stop();
    if (!alive)
        co_return;
    releasePromptedRoot(serial);
    // Undoes the call made before the dialog. It comes ahead of the rethrow, so a failed dialog
    // does not leave the offer marked as showing.
    setOfferDialogShowing(false);
    mapHidden.reset();
    if (failure)
        std::rethrow_exception(failure);
    if (!answer) {
        // Left alone, a backup disk backs up; any other disk is left as it is.
        if (*expired && row.isBackup && row.backupPath) {
            // The timed backup passes false where the button's passes true, which is how the host
            // can tell the two apart.
            QCoro::Task<> backing = host.backupVolumeNow(row, false);
            co_await std::move(backing);
        }
        co_return;
    }
    switch (*answer) {
    case DriveOfferAnswer::BackupOnly: {
        QCoro::Task<> backing = host.backupVolumeNow(row, true);
        co_await std::move(backing);
        break;
    }
    case DriveOfferAnswer::ScanAndCopy: {
        QCoro::Task<> copying = scanAndCopyVolume(row, mountFolder);
        co_await std::move(copying);
        break;
    }
    case DriveOfferAnswer::Options: {
        NewDriveOffer offer;
        // Strips every backslash from the mount folder; showNewDriveDialog adds the trailing slash
        // itself.
        offer.root = QString(mountFolder).remove(QLatin1Char('\\'));
        offer.label = row.label;
        offer.serial = serial;
        // A size never recorded becomes 0, and the dialog then shows the disk as 0 GB.
        offer.totalBytes = row.totalSize.value_or(0);
        offer.freeBytes = row.freeSize.value_or(0);
        offer.type = row.type;
        // Options leads into the full new-disk offer with the stored label and type, so the user
        // can choose a different use for the disk.
        QCoro::Task<> offering = showNewDriveDialog(std::move(offer));
        co_await std::move(offering);
        break;
    }
    // Ignore ends here and changes nothing, neither in the catalogue nor on the disk.
    default:
        break;
    }
}

// Scans the volume and, for a backup disk, then applies its pending deletions and copies to it.
// The three steps are awaited in that order, and an exception in one skips those after it.
QCoro::Task<> VolumesPart::scanAndCopyVolume(Volume row, QString mountFolder)
{
    QPointer<QObject> alive(host.context());
    std::optional<QString> mounted = row.scanFrom ? mountedPath(row.id, *row.scanFrom) : std::nullopt;
    // The volume's own scan folder is used when it is mounted; otherwise the scan takes the mount
    // folder given by the caller.
    const QString folder = mounted.value_or(mountFolder);
    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait waited = co_await std::move(claiming);
    HeldScanSlot slot{std::move(waited), alive};
    if (!alive || !slot)
        co_return;
    std::exception_ptr failure;
    try {
        QCoro::Task<> scanning = scanVolume(row.id, folder, ScanFlags{false, true, true});
        co_await std::move(scanning);
        // The object may have gone during the scan, so it is tested before each further step that
        // goes through the host.
        if (alive && row.isBackup) {
            QCoro::Task<> deleting = host.applyPendingDeletions(row.id);
            co_await std::move(deleting);
            if (alive && row.backupPath) {
                QCoro::Task<> backing = host.backupToVolume(row.id, *row.backupPath, true, true);
                co_await std::move(backing);
            }
        }
    } catch (...) {
        // Held back until the slot is free and the progress is cleared; thrown from here, it would
        // pass over both.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Released before the rethrow below, so the slot is already free when the caller sees the
    // failure.
    slot.release();
    // A run that holds the backup run lock keeps its status.
    if (host.homeExists())
        host.clearBackupProgress();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace corvanta
