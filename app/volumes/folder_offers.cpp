// The start-up folder offers and the queue of drive offers.
#include "volumes/folder_offers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <tuple>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/mount_bases.h"
#include "volumes/disk_info.h"
#include "volumes/media_kinds.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/scan_walker.h"
#include "volumes/volume_dialogs.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

// Resumes at once when the future is already finished, otherwise suspends until it is. The future
// is taken by value, so this coroutine keeps its own handle while it waits, whatever the caller
// does with its copy.
QCoro::Task<> waitFor(QFuture<void> future)
{
    if (!future.isFinished())
        co_await future;
}

// Every volume's scan folder, ignored volumes included.
QCoro::Task<QSet<QString>> knownFolders(const CatalogueDatabase &database)
{
    const std::vector<Volume> volumes = co_await selectFrom(database, database.volumes()).selectAllRows();
    QSet<QString> known;
    for (const Volume &volume : volumes) {
        // A volume without a stored scan folder adds nothing, so it can neither match nor block a
        // candidate.
        if (volume.scanFrom)
            known.insert(*volume.scanFrom);
    }
    co_return known;
}

// Tries the folder in both forms the catalogue may hold: whole, as for a folder of the system
// disk, and without its volume root, as for a folder of a mounted disk. The comparison is exact
// text, so ancestors and subfolders are left to overlapsKnown.
bool isKnown(const QSet<QString> &known, const QString &folder)
{
    return known.contains(folder) || known.contains(stripVolumeRoot(folder));
}

// True when one path lies strictly inside the other; equal paths give false, so callers test those
// themselves. The added "/" keeps the match to whole segments: "/foto/2020" overlaps "/foto", but
// "/foto2" does not. For the same reason "/" as an argument matches no ordinary path, since it
// would become "//".
bool pathsOverlap(const QString &a, const QString &b)
{
    return a.startsWith(b + QLatin1Char('/')) || b.startsWith(a + QLatin1Char('/'));
}

// A known folder inside the candidate or around it. A stored form naming a disk's root
// ("" or "/") says nothing of the system disk: the mounted roots below answer for it.
bool overlapsKnown(const QSet<QString> &known, const QString &folder)
{
    // Stored folders may lack their volume root, so the candidate is compared in its stripped form
    // too.
    const QString stripped = stripVolumeRoot(folder);
    for (const QString &k : known) {
        const QString clean = QDir::cleanPath(k);
        if (clean.isEmpty() || clean == QLatin1String("/"))
            continue;
        if (pathsOverlap(stripped, clean))
            return true;
    }
    return false;
}

// Covered by a volume: a mounted volume's folder (its real place, whatever the disk) is
// the candidate, lies inside it or holds it.
bool isCoveredByVolume(const QStringList &mountedFolders, const QString &folder)
{
    for (const QString &mounted : mountedFolders) {
        // cleanPath leaves an empty text empty, so an empty mounted folder is turned into "/"
        // first. "/" then needs its own test below because pathsOverlap cannot match it; a volume
        // mounted there covers every candidate.
        const QString clean = QDir::cleanPath(mounted.isEmpty() ? QStringLiteral("/") : mounted);
        if (clean == folder || clean == QLatin1String("/") || pathsOverlap(folder, clean))
            return true;
    }
    return false;
}

// A folder holding the user's home folder or the disks' mount bases: those have their own offers.
bool holdsHomeOrMountBase(const QString &folder)
{
    // The test goes one way: a candidate is refused when it is one of these places or an ancestor
    // of one. With a home of "/home/x", "/home" is refused, while "/home/x/foto" is not refused on
    // account of the home folder.
    QStringList places = platform::mountBases();
    places << homeDirectory();
    for (const QString &place : places) {
        const QString clean = QDir::cleanPath(place);
        if (clean == folder || clean.startsWith(folder + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString entryName(const struct dirent *entry)
{
    // Turns the raw bytes of the entry into a QString with Qt's file name decoding, the
    // counterpart of the encodeName calls made before lstat and opendir.
    return QFile::decodeName(QByteArray(entry->d_name));
}

// Decides by the folder's own name, not its path: names starting with a dot and two system
// folders, the latter in any letter case. The counting walk uses it together with
// isSkippedScanPath, and a folder must pass both to be entered.
bool isSkippedFolderName(const QString &name)
{
    const QString lower = name.toLower();
    return name.startsWith(QLatin1Char('.')) || lower == QLatin1String("$recycle.bin")
        || lower == QLatin1String("system volume information");
}

// Steps 1 and 2 of every offer: after the first scan, once per installation; the flag
// is written before anything is looked for. False when the offer was made before.
QCoro::Task<bool> firstTimeOffer(VolumesHost &host, QString key)
{
    // The host goes with the parts: after each wait it is touched only while they live.
    QPointer<QObject> alive(host.context());
    QCoro::Task<> waiting = waitFor(host.firstScanDone());
    co_await std::move(waiting);
    if (!alive)
        co_return false;
    // Holding the shared pointer keeps the database open to this coroutine across the waits below,
    // even if the host lets go of it.
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return false;
    const SettingsStore settings(*database);
    // A flag that was never stored reads as not offered.
    const std::optional<bool> offered = co_await settings.getLocalFlag(*database, key);
    if (offered.value_or(false))
        co_return false;
    // From here the offer is used up, even if the caller finds no folder, the user declines or a
    // later step throws.
    co_await settings.setLocalBoolSetting(*database, key, true);
    co_return true;
}

// Runs one offer after the previous one and the first scan have both ended. The action is taken by
// value, so the callable and whatever it captured stay alive in this coroutine while the task it
// returned is running.
QCoro::Task<> runQueuedOffer(QFuture<void> previous, QFuture<void> firstScan, std::function<QCoro::Task<>()> action,
    std::shared_ptr<QPromise<void>> chain, std::shared_ptr<QPromise<void>> answer)
{
    QCoro::Task<> afterPrevious = waitFor(previous);
    co_await std::move(afterPrevious);
    QCoro::Task<> afterFirstScan = waitFor(firstScan);
    co_await std::move(afterFirstScan);
    try {
        QCoro::Task<> offer = action();
        co_await std::move(offer);
    } catch (...) {
        // The failure goes to whoever waits for this offer's answer. The chain never carries it:
        // the next offer waits on the chain outside its try block, so an exception there would
        // keep that offer from running and from finishing its own promises.
        answer->setException(std::current_exception());
        log(QStringLiteral("[Volume] Offerta disco non riuscita: ") + describeException(std::current_exception()));
    }
    // The chain goes on whatever this offer did.
    chain->finish();
    answer->finish();
}

// Inclusive: a folder with 30 photos and videos is offered, one with 29 is not.
constexpr qint64 kMediaFolderMinimum = 30;

} // namespace

// The name is lowered once and compared whole, so "Windows" and "WINDOWS" both match while
// "windows2" does not. Entries added to the set must be lower case, or they can never match.
bool isSystemTopFolder(const QString &name)
{
    // The other system's names first, then this one's own.
    static const QSet<QString> names{QStringLiteral("windows"), QStringLiteral("program files"),
        QStringLiteral("program files (x86)"), QStringLiteral("programdata"), QStringLiteral("users"),
        QStringLiteral("$recycle.bin"), QStringLiteral("system volume information"), QStringLiteral("recovery"),
        QStringLiteral("perflogs"), QStringLiteral("config.msi"), QStringLiteral("msocache"),
        QStringLiteral("inetpub"), QStringLiteral("applications"), QStringLiteral("library"),
        QStringLiteral("system"), QStringLiteral("private"), QStringLiteral("volumes"), QStringLiteral("cores"),
        QStringLiteral("opt"), QStringLiteral("usr"), QStringLiteral("bin"), QStringLiteral("sbin"),
        QStringLiteral("proc"), QStringLiteral("sys"), QStringLiteral("dev"), QStringLiteral("run"),
        QStringLiteral("boot"), QStringLiteral("etc"), QStringLiteral("var"), QStringLiteral("tmp"),
        QStringLiteral("snap"), QStringLiteral("home"), QStringLiteral("media"), QStringLiteral("mnt"),
        QStringLiteral("root"), QStringLiteral("lost+found"), QStringLiteral("efi")};
    // /lib, /lib32, /lib64, /libx32, /libexec; not a user's "Libri".
    static const QRegularExpression libraries(QStringLiteral("^lib(32|64|x32|exec)?$"));
    const QString lower = name.toLower();
    return names.contains(lower) || libraries.match(lower).hasMatch();
}

// Walks the tree with an explicit stack instead of recursion, so deep trees do not use up the
// worker's call stack. When a limit ends the walk early, the number is what was counted so far, a
// lower bound rather than a total.
qint64 countMediaFilesNow(const QString &folder, const MediaCountLimits &limits)
{
    QElapsedTimer elapsed;
    elapsed.start();
    struct stat top { };
    // lstat does not follow links, so a folder that is itself a link counts as 0, like one that is
    // missing or is a plain file. The device number read here is the one every subfolder must
    // share to be entered.
    if (::lstat(QFile::encodeName(folder).constData(), &top) != 0 || !S_ISDIR(top.st_mode))
        return 0;
    // Most recently added first, as a stack.
    std::vector<std::pair<QString, int>> stack{{folder, 0}};
    // Counts directory entries of every kind, not just media, so a tree full of other files also
    // reaches its limit.
    qint64 seen = 0;
    qint64 media = 0;
    while (!stack.empty() && seen < limits.entries && media < limits.media) {
        if (elapsed.elapsed() >= limits.milliseconds)
            break;
        const auto [path, depth] = stack.back();
        stack.pop_back();
        DIR *dir = ::opendir(QFile::encodeName(path).constData());
        // A folder that cannot be opened adds nothing and the walk goes on with the rest of the
        // stack.
        if (!dir)
            continue;
        // Both limits are tested again before each entry, so one very large folder cannot run past
        // them. The loop is left by break or by its condition, so closedir below is always reached
        // once the folder was opened.
        while (seen < limits.entries && media < limits.media) {
            errno = 0;
            const struct dirent *entry = ::readdir(dir);
            if (!entry)
                break;
            const QByteArray raw(entry->d_name);
            if (raw == "." || raw == "..")
                continue;
            // Counted before the type is known, so links, skipped folders and entries whose lstat
            // fails use up the limit too.
            ++seen;
            const QString name = entryName(entry);
            const QString full = path + QLatin1Char('/') + name;
            // The skip rules look below the counted folder, never at where it lies.
            const QString below = full.mid(folder.size());
            unsigned char type = entry->d_type;
            struct stat facts { };
            // Some file systems do not report a type, so lstat settles it. Folders are looked up
            // even when their type is known, because the device check below needs st_dev. Regular
            // files with a known type are spared the extra call.
            if (type == DT_UNKNOWN || type == DT_DIR) {
                if (::lstat(QFile::encodeName(full).constData(), &facts) != 0)
                    continue;
                // A link found this way becomes DT_UNKNOWN, and one reported as DT_LNK stays so;
                // neither branch below takes them, which is how links are never followed.
                type = S_ISDIR(facts.st_mode) ? DT_DIR : S_ISREG(facts.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                // Another file system (a share, a disk mounted inside) is not this folder's.
                if (depth + 1 <= limits.depth && facts.st_dev == top.st_dev && !isSkippedFolderName(name)
                    && !isSkippedScanPath(below, false))
                    stack.emplace_back(full, depth + 1);
            } else if (type == DT_REG && !isSkippedScanPath(below, false)) {
                const QString extension = extensionOfPath(name);
                if (isImageFile(extension) || isVideoFile(extension))
                    ++media;
            }
        }
        ::closedir(dir);
    }
    return std::min(media, limits.media);
}

QCoro::Task<qint64> countMediaFiles(QString folder)
{
    // The lambda copies the folder, so the worker does not depend on this coroutine's parameter.
    // The default limits apply.
    QFuture<qint64> counting = QtConcurrent::run([folder] { return countMediaFilesNow(folder); });
    co_return co_await std::move(counting);
}

// Adds an offer to the end of the queue and returns at once. Two promises are used: the chain
// tells the next offer when to start and always ends normally, while the answer returned here also
// carries a failure to the caller.
QFuture<void> VolumesPart::enqueueDriveOffer(std::function<QCoro::Task<>()> action)
{
    auto chain = std::make_shared<QPromise<void>>();
    auto answer = std::make_shared<QPromise<void>>();
    chain->start();
    answer->start();
    // Must be read before m_offerChain is replaced: read afterwards, this offer would wait for its
    // own end and the queue would stand still. The replacement is made before the offer starts, so
    // a later call queues behind this one.
    const QFuture<void> previous = m_offerChain;
    applyChange(host, [this, &chain] { m_offerChain = chain->future(); });
    runDetached(runQueuedOffer(previous, host.firstScanDone(), std::move(action), chain, answer));
    return answer->future();
}

// Offers the cloud folders found on this computer in one question, then registers and scans the
// accepted ones. The flag is written by firstTimeOffer before the search, so finding none or being
// declined also ends the offer for this installation. Each wait may outlast the host, hence the
// repeated checks of alive.
QCoro::Task<> VolumesPart::offerCloudFolders()
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<bool> first = firstTimeOffer(host, settingsKey::cloudFoldersOffered);
    const bool offer = co_await std::move(first);
    if (!alive || !offer)
        co_return;
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;
    const QSet<QString> known = co_await knownFolders(*database);
    CloudFolderMap candidates;
    for (const auto &[provider, folder] : detectCloudFolders()) {
        if (!isKnown(known, folder))
            candidates.emplace_back(provider, folder);
    }
    if (candidates.empty() || !alive || !host.homeExists())
        co_return;

    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    QStringList lines;
    for (const auto &candidate : candidates)
        lines << QStringLiteral("• ") + candidate.first;
    VolumeDialog question{VolumeDialog::Kind::CloudFolders, {}, {}, lines.join(QLatin1Char('\n'))};
    QCoro::Task<std::optional<QString>> asking = presentVolumeDialog(host.uiContext(), std::move(question));
    const std::optional<QString> yes = co_await std::move(asking);
    // Let go as soon as the question is answered, not held through the registrations and scans
    // that follow.
    mapHidden.reset();
    if (!alive || !yes || !host.homeExists())
        co_return;

    // An accepted offer scans holding the slot, after whatever scan runs now.
    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait slot = co_await std::move(claiming);
    if (!alive || !slot)
        co_return;
    // The disk offer may have registered one of them while this dialog was open (read
    // before this offer wrote its flag): registered twice, each file would count twice.
    const QSet<QString> knownNow = co_await knownFolders(*database);
    // All folders are registered before the first scan starts, so a cancelled scan leaves the
    // remaining volumes in the catalogue, unscanned by this offer.
    std::vector<std::pair<qint64, QString>> registered;
    for (const auto &[provider, folder] : candidates) {
        if (isKnown(knownNow, folder) || !alive || !host.homeExists())
            continue;
        VolumeRegistration registration;
        registration.label = provider;
        // The root is "/" and the scan folder keeps its full path, which is how a folder of the
        // system disk is stored and what isKnown matches later.
        registration.rootPath = QStringLiteral("/");
        registration.scanFolder = folder;
        QCoro::Task<qint64> registering = registerVolume(std::move(registration));
        const qint64 id = co_await std::move(registering);
        registered.emplace_back(id, folder);
    }
    if (registered.empty() || !alive || !host.homeExists())
        co_return;
    for (const auto &[id, folder] : registered) {
        // Tested before each volume: a cancel request during one scan also drops the volumes after
        // it.
        if (!alive || m_progress.scanCancelRequested())
            break;
        QCoro::Task<> scanning = scanVolume(id, folder, ScanFlags{false, true, true});
        co_await std::move(scanning);
    }
    if (!alive)
        co_return;
    // Released before the pins are refreshed, so another scan waiting for the slot need not wait
    // for the refresh.
    slot.claim->release();
    if (host.homeExists())
        co_await host.refreshPins();
}

QCoro::Task<> VolumesPart::offerDivergedFolders()
{
    // No folder link can diverge here: the offer only records that it was made.
    QCoro::Task<bool> first = firstTimeOffer(host, settingsKey::divergedFoldersOffered);
    co_await std::move(first);
}

// Looks through the top-level folders of the system root for ones holding enough photos and
// videos, asks about them once, then registers and scans the accepted ones. Name and overlap
// checks come first, as they cost little; counting files is the slow part and is done just for the
// folders left.
QCoro::Task<> VolumesPart::offerMediaFoldersScan()
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<> waiting = waitFor(host.firstScanDone());
    co_await std::move(waiting);
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!alive || !database)
        co_return;
    const SettingsStore settings(*database);
    // An earlier build wrote this offer's flag without making it: once, it comes back.
    const std::optional<bool> reopened = co_await settings.getLocalFlag(*database, settingsKey::mediaFoldersOfferReopened);
    if (!alive)
        co_return;
    // On the first run the old flag is deleted and the reopening recorded, so the read below finds
    // no flag and the offer goes ahead. On later runs this block is skipped and the stored flag
    // decides. Deleting comes first: if the run stops between the two writes, the next start
    // simply deletes again.
    if (!reopened.value_or(false)) {
        co_await settings.deleteLocalSetting(*database, settingsKey::mediaFoldersScanOffered);
        co_await settings.setLocalBoolSetting(*database, settingsKey::mediaFoldersOfferReopened, true);
        log(QStringLiteral("[Volume] Offerta cartelle media riaperta una volta"));
    }
    // Unlike the other offers the flag waits until the offer was made (or nothing
    // qualified): a failed look must not cost the offer for good.
    const std::optional<bool> offered = co_await settings.getLocalFlag(*database, settingsKey::mediaFoldersScanOffered);
    if (!alive || offered.value_or(false))
        co_return;
    // The coroutine reads its captured database through this lambda object, so the lambda is kept
    // as a named local that outlives each awaited call.
    const auto markOffered = [database]() -> QCoro::Task<> {
        const SettingsStore store(*database);
        co_await store.setLocalBoolSetting(*database, settingsKey::mediaFoldersScanOffered, true);
    };

    const QString root = m_systemRoot;
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir())
        co_return;
    QDir listing(root);
    // Links are left out, so a top-level name that only points elsewhere is not offered as a
    // second place for the same files. Hidden entries are listed, but names with a leading dot are
    // dropped in the loop below.
    listing.setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks | QDir::System);
    // Leaves without writing the flag, so the next start tries again.
    if (!listing.isReadable()) {
        log(QStringLiteral("[Volume] Cartelle media: \"%1\" non leggibile").arg(root));
        co_return;
    }
    listing.setSorting(QDir::Unsorted);
    const QFileInfoList entries = listing.entryInfoList();

    const QSet<QString> known = co_await knownFolders(*database);
    if (!alive)
        co_return;
    // Taken after the last wait before the filter, so it reflects the volumes mounted at this
    // moment.
    const QStringList mounted = m_volumeRoots.values();
    std::vector<std::pair<QString, QString>> candidates; // name, folder
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        const QString folder = QDir::cleanPath(entry.absoluteFilePath());
        if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || isSystemTopFolder(name)
            || holdsHomeOrMountBase(folder) || isKnown(known, folder) || overlapsKnown(known, folder)
            || isCoveredByVolume(mounted, folder))
            continue;
        candidates.emplace_back(name, folder);
    }
    std::vector<std::tuple<QString, QString, qint64>> kept; // name, folder, count
    // Folders are counted one after another, each within its own limits, and the host is checked
    // between them since a count may take seconds.
    for (const auto &[name, folder] : candidates) {
        QCoro::Task<qint64> counting = countMediaFiles(folder);
        const qint64 count = co_await std::move(counting);
        if (!alive)
            co_return;
        if (count >= kMediaFolderMinimum)
            kept.emplace_back(name, folder, count);
    }
    // Nothing qualified, which also counts as having made the offer: folders that fill up later do
    // not bring it back.
    if (kept.empty()) {
        co_await markOffered();
        co_return;
    }
    if (!host.homeExists())
        co_return;

    std::optional<QString> yes;
    {
        QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
        std::shared_ptr<void> mapHidden = co_await std::move(preparing);
        if (!alive || !host.homeExists())
            co_return;
        // Sorted on a copy for the dialog, largest first, with equal counts in listing order: 40,
        // 2000, 35 is shown as 2000, 40, 35. The registrations below still follow the order of
        // kept.
        auto byCount = kept;
        std::stable_sort(byCount.begin(), byCount.end(),
            [](const auto &a, const auto &b) { return std::get<2>(a) > std::get<2>(b); });
        QStringList lines;
        for (const auto &[name, folder, count] : byCount)
            lines << QStringLiteral("• %1 (~%2 file)").arg(name).arg(count);
        VolumeDialog question{VolumeDialog::Kind::MediaFolders, {}, {}, lines.join(QLatin1Char('\n'))};
        QCoro::Task<std::optional<QString>> asking = presentVolumeDialog(host.uiContext(), std::move(question));
        yes = co_await std::move(asking);
        if (!alive)
            co_return;
    }
    // Written for a yes and a no alike. If the host went away while the dialog was open, the
    // return above leaves the flag unset and the question comes back at the next start.
    co_await markOffered();
    if (!alive || !yes || !host.homeExists())
        co_return;

    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait slot = co_await std::move(claiming);
    if (!alive || !slot)
        co_return;
    // Another offer or the user may have added one of them while the dialog was open.
    const QSet<QString> knownNow = co_await knownFolders(*database);
    if (!alive)
        co_return;
    std::vector<std::pair<qint64, QString>> registered;
    for (const auto &[name, folder, count] : kept) {
        // Ancestors and subfolders are checked again besides exact matches, because a volume added
        // meanwhile around or inside this folder would list the same files twice.
        if (isKnown(knownNow, folder) || overlapsKnown(knownNow, folder) || !alive || !host.homeExists())
            continue;
        VolumeRegistration registration;
        registration.label = name;
        registration.rootPath = QStringLiteral("/");
        registration.scanFolder = folder;
        QCoro::Task<qint64> registering = registerVolume(std::move(registration));
        const qint64 id = co_await std::move(registering);
        registered.emplace_back(id, folder);
    }
    if (!alive)
        co_return;
    for (const auto &[id, folder] : registered) {
        // Leaving the loop here keeps what is already registered and scanned; the code below still
        // releases the slot and refreshes the pins.
        if (!alive || !host.homeExists() || m_progress.scanCancelRequested())
            break;
        QCoro::Task<> scanning = scanVolume(id, folder, ScanFlags{false, true, true});
        co_await std::move(scanning);
    }
    if (!alive)
        co_return;
    slot.claim->release();
    // Registering alone changes the catalogue, so the pins are refreshed even when the scans were
    // cancelled; with nothing registered there is nothing new to show.
    if (!registered.empty() && host.homeExists())
        co_await host.refreshPins();
}

} // namespace corvanta
