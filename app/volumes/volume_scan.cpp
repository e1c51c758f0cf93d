/*
 * Walks a volume's folders and brings its media files into the catalogue. The walk hands each new
 * file to a job queue, whose workers read the fingerprint, date and position. Outcomes come back
 * in walk order and gather into batches, and one batch is written while the next fills. After each
 * written batch a checkpoint moves forward, so a scan that is cut off can resume. The end of the
 * scan drains the queue, settles the last write, and only after a complete full rescan removes
 * copies that were not met.
 */
#include "volumes/volume_scan.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QStandardPaths>
#include <QTime>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "volumes/capture_dates.h"
#include "volumes/content_fingerprint.h"
#include "volumes/exif_location.h"
#include "volumes/file_job_queue.h"
#include "volumes/media_kinds.h"
#include "volumes/metadata_workers.h"
#include "volumes/scan_checkpoint.h"
#include "volumes/scan_walker.h"
#include "volumes/volume_registration.h"

namespace corvanta {
namespace {

constexpr qint64 kHourMs = 3'600'000;
constexpr qint64 kDayMs = 86'400'000;
// Timings of idlePause: after 300,000 ms (5 minutes) the scan may pause for at most 60,000 ms, in
// steps of 15,000 ms, so at most four waits.
constexpr qint64 kPauseEveryMs = 300'000;
constexpr qint64 kPauseMaxMs = 60'000;
constexpr qint64 kPauseStepMs = 15'000;
// Counted in processed files, not in time; PinRefreshPace adds the limit by time.
constexpr qint64 kPinRefreshEvery = 2000;

QString normalisedForCompare(QString path)
{
    path = path.toLower().replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    return path;
}

// Accepts both kinds of slash and ignores trailing ones: "/mnt/Raw/" gives "Raw". A path of
// slashes alone gives an empty text, which callers must skip.
QString lastSegment(const QString &path)
{
    const QStringList parts
        = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// A folder as it was when the scan started: an unmounted disk leaves its empty mount
// point behind, and a moved folder may be replaced by a new one, so the name alone
// says nothing.
struct FolderIdentity {
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<FolderIdentity> folderIdentity(const QString &path)
{
    struct stat st { };
    // stat follows links, so a link to a folder is identified by the folder it leads to.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderIdentity{path, st.st_dev, st.st_ino};
}

bool stillThere(const FolderIdentity &folder)
{
    const auto now = folderIdentity(folder.path);
    // Both numbers are needed, since inode numbers are unique only within one device.
    return now && now->device == folder.device && now->inode == folder.inode;
}

qint64 year2000LocalMs()
{
    return QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
}

} // namespace

// Scanning the home folder itself is narrowed to the user's media folders; every other root, also
// one below home, is returned unchanged. The list may be empty when none of those folders exists.
QStringList scanFoldersFor(const QString &scanRoot)
{
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || normalisedForCompare(scanRoot) != normalisedForCompare(home))
        return {scanRoot};
    // Linux keeps the user's media folders where the XDG user directories say.
    QStringList folders;
    // The slash at the end also rules out home itself: a media location set to the home folder
    // would otherwise bring all of it into the scan.
    const QString homePrefix = QDir::cleanPath(home) + QLatin1Char('/');
    for (const auto location : {QStandardPaths::PicturesLocation, QStandardPaths::MoviesLocation,
             QStandardPaths::MusicLocation, QStandardPaths::DocumentsLocation}) {
        const QString folder = QDir::cleanPath(QStandardPaths::writableLocation(location));
        // Two locations may point to the same folder, which must not be walked twice.
        if (!folder.startsWith(homePrefix) || folders.contains(folder) || !QFileInfo(folder).isDir())
            continue;
        folders << folder;
    }
    return folders;
}

QString scanDisplayLabel(const QString &scanRoot, const QString &mountedRoot, const QString &name)
{
    QString prefix;
    // A path with a drive letter supplies its own prefix: "D:\Foto" gives "D:". Otherwise the
    // mounted root is used, as in "/media/A — Foto".
    if (scanRoot.size() > 3 && scanRoot.at(1) == QLatin1Char(':'))
        prefix = scanRoot.left(2);
    else
        prefix = mountedRoot;
    if (!prefix.isEmpty() && !name.isEmpty())
        return prefix + QStringLiteral(" — ") + name;
    if (!name.isEmpty())
        return name;
    if (!prefix.isEmpty())
        return prefix;
    return scanRoot;
}

bool scannedRecently(std::optional<qint64> lastScannedMs, qint64 nowMs, bool largeVolume)
{
    if (!lastScannedMs)
        return false;
    // Whole hours, rounded down: after 2 h 59 min the result is 2, still recent for a normal
    // volume, and after 3 h it is not. A large volume waits for 24 hours.
    const qint64 wholeHours = (nowMs - *lastScannedMs) / kHourMs;
    return wholeHours < (largeVolume ? 24 : 3);
}

// Stricter than readMarkerSerial in that "app" must be right, but an empty serial is passed on, so
// the caller has to test for it. The folder comes without its trailing slash.
std::optional<QString> readScanMarkerSerial(const QString &folder)
{
    if (folder.isEmpty() || folder == QLatin1String("/"))
        return std::nullopt;
    QFile marker(folder + QStringLiteral("/.corvanta"));
    if (!marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The size is capped because the file lies on a disk that may hold anything; a longer text is
    // cut and then normally fails to parse.
    const QByteArray bytes = marker.read(64 * 1024);
    const auto json = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!json.is_object() || json.value("app", nlohmann::json()) != "corvanta")
        return std::nullopt;
    const auto serial = json.find("serial");
    if (serial == json.end() || !serial->is_string())
        return std::nullopt;
    return QString::fromStdString(serial->get<std::string>());
}

// Errors may be 0 when the drive was lost, because a missing folder alone can stop a scan; the
// plural form covers that case.
ScanEndDialog scanEndDialog(bool driveDisconnected, const QString &label, qint64 errors)
{
    const QString count
        = errors == 1 ? QStringLiteral("1 file non leggibile") : QStringLiteral("%1 file non leggibili").arg(errors);
    ScanEndDialog dialog;
    dialog.driveDisconnected = driveDisconnected;
    if (driveDisconnected) {
        dialog.title = QStringLiteral("Disco disconnesso — scansione interrotta");
        dialog.message = QStringLiteral("Il disco \"") + label
            + QStringLiteral("\" si è disconnesso durante la scansione (") + count
            + QStringLiteral(").\n\nI file già letti sono stati indicizzati.\n"
                             "Riconnetti il disco e riavvia la scansione per completare l'indicizzazione.");
    } else {
        dialog.title = QStringLiteral("Errori di lettura durante la scansione");
        dialog.message = QStringLiteral("Scansione \"") + label + QStringLiteral("\" completata con ") + count
            + QStringLiteral(" (dispositivo non disponibile durante la lettura di alcuni file).\n\n"
                             "I file rimanenti sono stati indicizzati correttamente.\n"
                             "Riavvia la scansione se vuoi ritentare i file saltati.");
    }
    return dialog;
}

// Reads one file for the queue, using nothing of the scan but its arguments and the stop flag.
// Problems come back as an outcome kind rather than as an exception, so one bad file does not end
// the scan.
FileJobOutcome indexFileJob(
    const QString &path, const QString &relPath, const QString &kind, qint64 nowMs, const std::atomic_bool *stop)
{
    FileJobOutcome outcome;
    outcome.path = path;
    if (stop && stop->load()) {
        outcome.kind = FileJobOutcome::Kind::Stopped;
        return outcome;
    }
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        outcome.kind = FileJobOutcome::Kind::Unreadable;
        // errno is saved before another call can overwrite it.
        outcome.errorNumber = errno;
        outcome.error = scanErrorText(outcome.errorNumber);
        return outcome;
    }
    // A link to an ordinary file passes, since stat looks at its target; folders, pipes and
    // devices do not.
    if (!S_ISREG(st.st_mode)) {
        outcome.kind = FileJobOutcome::Kind::NotAFile;
        return outcome;
    }
    if (st.st_size == 0) {
        outcome.kind = FileJobOutcome::Kind::Empty;
        return outcome;
    }
    try {
        ScannedFile &row = outcome.row;
        row.hash = fileFingerprintSync(path, st.st_size);
        row.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        row.relPath = relPath;
        row.kind = kind;
        row.size = st.st_size;
        // The date comes from the first source that has one: the file's metadata, for videos their
        // own creation date, the file name, and last the modification time.
        std::optional<qint64> created;
        if (kind == QLatin1String("photo") || kind == QLatin1String("video")) {
            const ExifRead read = readExifForScan(path, stop);
            // Metadata that was given up does not fail the file: the row is still built, and the
            // note travels with it to be counted as an error.
            if (read.givenUp())
                outcome.metadataGivenUp = read.error;
            const ExifLocation &exif = read.location;
            if (exif.date)
                created = exif.date->toMSecsSinceEpoch();
            CaptureInfo position;
            applyScanPosition(exif, position);
            row.lat = position.lat;
            row.lng = position.lng;
        }
        if (!created && kind == QLatin1String("video")) {
            if (const auto date = readVideoCreationDate(path, nowMs))
                created = date->toMSecsSinceEpoch();
        }
        if (!created)
            created = parseFileNameDate(row.name, QDateTime::fromMSecsSinceEpoch(nowMs));
        // Nanoseconds are cut to milliseconds: 12 s and 345,678,901 ns give 12,345 ms.
        if (!created)
            created = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        // Up to a day ahead is accepted. A date 23 hours from now is kept, one 25 hours from now
        // becomes 1 January 2000, so that it does not sort ahead of everything else.
        row.createdAt = *created > nowMs + kDayMs ? year2000LocalMs() : *created;
        outcome.kind = FileJobOutcome::Kind::Indexed;
    } catch (const std::exception &error) {
        outcome.kind = FileJobOutcome::Kind::Failed;
        outcome.error = QString::fromUtf8(error.what());
    }
    return outcome;
}

bool PinRefreshPace::mayStart(qint64 nowMs) const
{
    // The rest after a refresh grows with its cost. With a spacing of 10, a refresh that took 400
    // ms holds back the next for 4,000 ms after its end. Before the first one has ended there is
    // no wait.
    return !m_running && (!m_endedAt || nowMs - *m_endedAt >= m_spacing * m_lastCost);
}

void PinRefreshPace::started(qint64 nowMs)
{
    // Every start needs a matching end, or the pace stays running and allows no further refresh.
    m_running = true;
    m_startedAt = nowMs;
}

void PinRefreshPace::ended(qint64 nowMs)
{
    m_running = false;
    m_endedAt = nowMs;
    m_lastCost = nowMs - m_startedAt;
}

namespace {

// Pins and counts each keep their own pace, so slow counts do not hold back new pins.
struct ScanRefreshPaces {
    PinRefreshPace pins;
    PinRefreshPace counts{kCountRefreshSpacing};
};

// The caller has already marked the pace as started; this marks its end on success and on failure
// alike. The pace is a reference, so its owner must outlive the refresh.
QCoro::Task<> runPaced(PinRefreshPace &pace, QCoro::Task<> refresh)
{
    try {
        co_await std::move(refresh);
    } catch (...) {
        pace.ended(clock().monotonicMs());
        throw;
    }
    pace.ended(clock().monotonicMs());
}

// The batch's new pins, then the counts when their own pace lets them run.
QCoro::Task<> pacedPinRefresh(ScanHost &host, std::shared_ptr<ScanRefreshPaces> paces)
{
    QCoro::Task<> pins = runPaced(paces->pins, host.refreshNewPins());
    co_await std::move(pins);
    // The clock is read again because the pin refresh took time. Counts skipped here are brought
    // up to date when the scan finishes.
    const qint64 now = clock().monotonicMs();
    if (!paces->counts.mayStart(now))
        co_return;
    paces->counts.started(now);
    QCoro::Task<> counts = runPaced(paces->counts, host.refreshCounts());
    co_await std::move(counts);
}

// What the scan's batches changed in rows that were there before them.
struct EarlierChanges {
    // A batch failed: what it touched is not known.
    bool unknown = false;
    // The files whose rows or copies changed.
    QSet<qint64> fileIds;
};

// Writes one batch; false (logged) when the transaction failed. Needs nothing of the
// scan once started, so a scan that ends by an error can drop it safely.
QCoro::Task<bool> writeBatchLogged(
    const SqlExecutor &catalogue, ScanBatch rows, CopyTarget target, std::shared_ptr<EarlierChanges> changes)
{
    try {
        QCoro::Task<QSet<qint64>> writing
            = writeScannedBatchNotingChanges(catalogue, std::move(rows), std::move(target));
        const QSet<qint64> changed = co_await std::move(writing);
        changes->fileIds.unite(changed);
        co_return true;
    } catch (const std::exception &error) {
        // The changed files cannot be listed after a failure, so this makes finish() refresh all
        // pins instead of only the changed ones.
        changes->unknown = true;
        log(QStringLiteral("[Scan] Errore batch: %1").arg(QString::fromUtf8(error.what())));
        co_return false;
    }
}

// One call of scanVolume: the per-scan state and its steps.
class VolumeScanRun final {
public:
    VolumeScanRun(ScanHost &host, qint64 volumeId, QString scanRoot, ScanFlags request)
        : m_host(host)
        , m_progress(host.progress())
        , m_volumeId(volumeId)
        , m_scanRoot(std::move(scanRoot))
        , m_request(request)
        , m_checkpoint(volumeId)
    { }

    QCoro::Task<> run();

private:
    bool cancelRequested() const { return m_progress.scanCancelRequested(); }
    QCoro::Task<std::optional<ResultRow>> readVolumeRow();
    QCoro::Task<> walkAndIndex();
    QCoro::Task<> idlePause();
    void launchJob(const QString &path, const QString &relPath, const QString &kind);
    void collectOutcomes();
    QCoro::Task<> waitForRoom();
    QCoro::Task<> drainJobs();
    void handleOutcome(const FileJobOutcome &outcome);
    void countProcessed(const QString &path);
    void showProgress(const QString &path);
    QCoro::Task<> flushScanBatch();
    QCoro::Task<> settlePendingWrite();
    QCoro::Task<> finish();
    void rememberWatchedFolders(const QStringList &scanFolders);
    // Stops the scan when the drive root or a scan folder is gone or replaced.
    void checkFoldersStillThere();

    ScanHost &m_host;
    ScanProgress &m_progress;
    qint64 m_volumeId;
    QString m_scanRoot;
    ScanFlags m_request;
    ScanCheckpoint m_checkpoint;

    bool m_isBackup = false;
    bool m_large = false;
    CopyTarget m_target;
    QSet<QString> m_knownPaths;
    QSet<QString> m_seenPaths;
    QSet<QString> m_cloudOnlyPaths; // no cloud placeholders on this system
    std::optional<QString> m_resumePoint;
    // Also counts known, empty and unreadable files, not just those that gave a row.
    qint64 m_processed = 0;
    qint64 m_errors = 0;
    // A watched folder went away. Kept apart from a cancel by the user, because only this one is
    // reported in a dialog.
    bool m_aborted = false;
    // Once false it stays false for the rest of the scan.
    bool m_checkpointEnabled = true;
    // What the progress display already showed when this scan began. With 500 there and 100 files
    // processed here, it shows 600.
    qint64 m_base = 0;
    qint64 m_nextPinMark = kPinRefreshEvery;
    // Outlives the scan: a refresh may still run when the scan ends.
    std::shared_ptr<ScanRefreshPaces> m_paces = std::make_shared<ScanRefreshPaces>();
    // New pins were shown: what the scan changed in rows read before is mended at its end.
    bool m_pinsAppended = false;
    std::shared_ptr<EarlierChanges> m_changedEarlier = std::make_shared<EarlierChanges>();
    ScanBatch m_batch;
    struct PendingWrite {
        QCoro::Task<bool> written;
        QString lastPath;
        qint64 rows = 0;
        qint64 processed = 0;
    };
    // At most one batch is being written at a time; settlePendingWrite empties this before the
    // next is stored.
    std::optional<PendingWrite> m_pending;
    // Set by the stop request itself, so a worker waiting on a file gives up at once,
    // even while this scan waits for the workers.
    std::shared_ptr<const std::atomic_bool> m_stop = m_progress.stopToken();
    // Must be declared after m_stop, as members are built in that order and the function copies
    // the token. The copy keeps the flag alive for the workers.
    FileJobQueue m_jobs{kScanJobsInFlight, [stop = m_stop](const FileJob &job) {
                            return indexFileJob(job.path, job.relPath, job.kind, job.nowMs, stop.get());
                        }};
    qint64 m_pauseClock = 0;
    // Starts at -1 so that the first file, at count 0, also gives way once.
    qint64 m_lastYieldAt = -1;
    std::vector<FolderIdentity> m_watched;
};

QCoro::Task<std::optional<ResultRow>> VolumeScanRun::readVolumeRow()
{
    co_return co_await selectFirstOrNull(customSelect(m_host.catalogue(),
        QStringLiteral(
            "SELECT label, root_path, scan_from, last_scanned, total_size, is_backup FROM volumes WHERE id = ?"),
        intVariables(m_volumeId)));
}

// Passes the gates first (recent scan, idle system, accepted root, folder present), then loads
// what the catalogue knows, and only then walks. Each gate returns before the checkpoint or the
// catalogue is touched.
QCoro::Task<> VolumeScanRun::run()
{
    std::optional<ResultRow> row = co_await readVolumeRow();
    // A volume without a row counts as a small, never scanned, ordinary one, so its scan goes
    // ahead.
    m_isBackup = row && readOptionalColumn<bool>(*row, QStringLiteral("is_backup")).value_or(false);
    m_large = row && readOptionalColumn<qint64>(*row, QStringLiteral("total_size")).value_or(0) >= kLargeVolumeBytes;
    // Backup volumes skip both gates and are scanned whenever asked.
    if (!m_isBackup) {
        if (!m_request.force
            && scannedRecently(row ? readOptionalColumn<qint64>(*row, QStringLiteral("last_scanned")) : std::nullopt,
                clock().epochMs(), m_large)) {
            log(QStringLiteral("Disco già scansionato di recente, skip"));
            co_return;
        }
        if (!m_request.immediate && !co_await m_host.isSystemIdle(5)) {
            log(QStringLiteral("Sistema non idle, rimando scansione disco"));
            m_host.postponeScan(m_volumeId, m_scanRoot);
            co_return;
        }
    }
    log(QStringLiteral("[Scan] Avvio %1 da %2").arg(m_volumeId).arg(m_scanRoot));
    // Any folder of this computer may be scanned (the root's home, /data), not only
    // those under the usual starts.
    if (!isAcceptedScanRoot(m_scanRoot)) {
        log(QStringLiteral("[Scan] RIFIUTATO %1: \"%2\" non è un percorso del Mac").arg(m_volumeId).arg(m_scanRoot));
        co_return;
    }

    // Read again, as the row may have changed while the idle check was suspended.
    row = co_await readVolumeRow();
    const QString label = scanDisplayLabel(m_scanRoot, m_host.volumeRoots().value(m_volumeId),
        row ? readOptionalColumn<QString>(*row, QStringLiteral("label")).value_or(QString()) : QString());
    if (m_host.homeExists())
        m_progress.showVolumeLabel(label);
    if (!QFileInfo(m_scanRoot).isDir())
        co_return;

    m_target.volumeId = m_volumeId;
    m_target.status = m_isBackup ? 0 : 1;
    // The volume's id serves as owner unless the disk's marker gives a non-empty serial.
    m_target.owner = QString::number(m_volumeId);
    const QString markerFolder
        = row ? readOptionalColumn<QString>(*row, QStringLiteral("root_path")).value_or(QString()) : m_scanRoot;
    if (const auto serial = readScanMarkerSerial(markerFolder)) {
        log(QStringLiteral("[Scan] Disco OTG riconosciuto: serial=%1").arg(*serial));
        if (!serial->isEmpty())
            m_target.owner = *serial;
    }

    const auto known = co_await selectRows(customSelect(m_host.catalogue(),
        QStringLiteral(
            "SELECT c.id AS id, c.path AS path, f.hash AS hash FROM copies c JOIN files f ON f.id = c.file_id "
            "WHERE c.volume_id = ?"),
        intVariables(m_volumeId)));
    // Loaded once for two uses: the walk skips known paths, and the batch writer finds the copies
    // already at a path. One path may have several copies, hence a list for each.
    auto copiesAtPath = std::make_shared<CopiesAtPath>();
    for (const ResultRow &item : known) {
        const QString path = readColumn<QString>(item, QStringLiteral("path"));
        m_knownPaths.insert(path);
        (*copiesAtPath)[path].append(
            {readColumn<qint64>(item, QStringLiteral("id")), readColumn<QString>(item, QStringLiteral("hash"))});
    }
    // Handed over as a shared pointer, so the copy of the target made for each batch does not
    // duplicate the whole map.
    m_target.copiesAtPath = std::move(copiesAtPath);
    log(QStringLiteral("[Scan] %1 path già in cache").arg(m_knownPaths.size()));

    // An immediate scan starts from the beginning, and with no known path there is nothing to
    // resume after.
    if (m_request.immediate || m_knownPaths.isEmpty())
        m_checkpoint.remove();
    // A full rescan must meet every path, since its clean-up removes the copies of those it did
    // not see; resuming midway would make the earlier files look vanished.
    if (!m_request.fullRescan) {
        m_resumePoint = m_checkpoint.readLastPath();
        if (m_resumePoint)
            log(QStringLiteral("[Scan] Riprendo da checkpoint: %1").arg(*m_resumePoint));
    }

    m_base = m_progress.scanProcessedCount();
    // Only a scan that starts from zero resets the number of added files; a later one adds to it.
    if (m_base == 0)
        m_progress.resetAdded();
    m_pauseClock = clock().monotonicMs();

    co_await walkAndIndex();
    co_await finish();
}

// Takes paths one at a time from the walker and drops, skips or queues each. Cancel and abort are
// tested again after the waits, since either may arrive while the scan is suspended.
QCoro::Task<> VolumeScanRun::walkAndIndex()
{
    WalkOptions options;
    options.scanRoot = m_scanRoot;
    options.scanFolders = scanFoldersFor(m_scanRoot);
    // Identities have to be taken before the walk, or a disk replaced early on would be remembered
    // as the right one.
    rememberWatchedFolders(options.scanFolders);
    options.isBackup = m_isBackup;
    for (const QString &folder : m_host.mirrorRawFolders()) {
        // Mirror folders are matched by name alone, in lower case: "/mnt/Backup/Raw" gives "raw".
        const QString name = lastSegment(folder).toLower();
        if (!name.isEmpty())
            options.mirrorFolderNames.insert(name);
    }
    const ScanProgress *progress = &m_progress;
    options.cancelled = [progress] { return progress->scanCancelRequested(); };
    ScanWalker walker(std::move(options));

    const bool pausesOn = !m_request.immediate && m_large;
    bool pastResumePoint = !m_resumePoint;
    const bool skipWhatsApp = m_host.skipWhatsApp();
    for (;;) {
        if (cancelRequested() || m_aborted)
            break;
        std::optional<QString> next = walker.next();
        if (!next) {
            // Happens at most once: after the restart pastResumePoint is true, so the next end of
            // the walk leaves the loop.
            if (pastResumePoint || cancelRequested())
                break;
            // The resume point is gone from the disk: skipping on would index nothing.
            log(QStringLiteral("[Scan] Checkpoint non trovato, riparto dall'inizio: %1").arg(*m_resumePoint));
            m_resumePoint.reset();
            pastResumePoint = true;
            walker.restart();
            continue;
        }
        const QString &path = *next;
        if (pausesOn)
            co_await idlePause();
        // While the phone is active each file costs a 50 ms wait, which slows the scan in its
        // favour. Otherwise a zero wait now and then lets other work of the event loop run.
        if (m_host.phoneActive()) {
            co_await sleepFor(50);
        } else if (m_processed % 200 == 0 && m_processed != m_lastYieldAt) {
            // Once per 200 files: the count stands still while files are skipped or in flight.
            m_lastYieldAt = m_processed;
            co_await sleepFor(0);
        }
        if (cancelRequested())
            break;

        const QString extension = extensionOfPath(path);
        if (isSkippedScanPath(path, skipWhatsApp) || !isMediaFile(extension) || m_cloudOnlyPaths.contains(path))
            continue;
        const QString relPath = relativeToRoot(path, m_scanRoot);
        // The resume point itself is skipped as well, because the checkpoint is written only after
        // its row is stored. Files passed over here are not counted.
        if (!pastResumePoint) {
            if (relPath == *m_resumePoint)
                pastResumePoint = true;
            continue;
        }
        // A full rescan reads known files again unless told to keep them. Kept ones must still be
        // noted as seen, or the clean-up would take their copies for vanished.
        if ((!m_request.fullRescan || m_request.keepKnownPaths) && m_knownPaths.contains(relPath)) {
            if (m_request.fullRescan)
                m_seenPaths.insert(relPath);
            countProcessed(path);
            continue;
        }
        // Also collects finished outcomes, which may find the drive gone, hence the test that
        // follows.
        co_await waitForRoom();
        if (m_aborted)
            break;
        launchJob(path, relPath, mediaKindOf(extension));

        // Files still queued or being read come after the batch's last row in the walk,
        // so the checkpoint written after it never skips one of them.
        if (qsizetype(m_batch.size()) >= kScanBatchRows) {
            co_await flushScanBatch();
            if (m_host.homeExists())
                m_progress.showProcessed(m_base + m_processed);
            if (m_aborted)
                break;
            if (m_processed >= m_nextPinMark) {
                // Moves on even if the pace refuses a refresh now, so the next attempt comes with
                // a later mark: 2,000, then 4,000, and so on.
                m_nextPinMark += kPinRefreshEvery;
                if (m_host.homeExists()) {
                    m_host.showFileCount(m_base + m_processed);
                    const qint64 now = clock().monotonicMs();
                    if (m_paces->pins.mayStart(now)) {
                        // Marked before the refresh is launched, so a second one cannot start
                        // beside it. It runs detached and keeps the paces alive through its own
                        // shared pointer.
                        m_paces->pins.started(now);
                        m_pinsAppended = true;
                        runDetached(pacedPinRefresh(m_host, m_paces));
                    }
                }
            }
        }
    }
}

QCoro::Task<> VolumeScanRun::idlePause()
{
    if (clock().monotonicMs() - m_pauseClock < kPauseEveryMs)
        co_return;
    // Counted from the start of the pause, so time spent waiting is part of the next five minutes.
    m_pauseClock = clock().monotonicMs();
    // Forgets an earlier request, so that only one made during this pause ends it.
    m_progress.clearStartNow();
    qint64 waited = 0;
    while (waited < kPauseMaxMs && !m_progress.startNowRequested()) {
        // Asked before each wait: on an idle system the scan goes on at once, without showing a
        // pause.
        if (co_await m_host.isSystemIdle(1))
            break;
        if (m_host.homeExists())
            m_progress.showPause(QStringLiteral("in pausa, il PC è in uso"));
        co_await sleepFor(kPauseStepMs);
        waited += kPauseStepMs;
        if (cancelRequested())
            break;
    }
    if (m_host.homeExists())
        m_progress.clearPause();
}

void VolumeScanRun::launchJob(const QString &path, const QString &relPath, const QString &kind)
{
    // The time is fixed when the file is queued; the worker uses it as "now" when it judges dates.
    m_jobs.submit(FileJob{path, relPath, kind, clock().epochMs()});
}

void VolumeScanRun::collectOutcomes()
{
    // In submission order, so batch rows keep the walk's order and the checkpoint's
    // lastPath has every earlier file written before it.
    for (const auto &[sequence, outcome] : m_jobs.take())
        handleOutcome(outcome);
}

// Limits how many files are queued or read ahead of the batches, and so the memory they take. It
// waits for half the limit at a time, so the scan does not wake for every single file.
QCoro::Task<> VolumeScanRun::waitForRoom()
{
    collectOutcomes();
    while (m_jobs.submitted() - m_jobs.taken() >= kScanJobsQueued) {
        co_await m_jobs.arrival(kScanJobsQueued / 2);
        collectOutcomes();
    }
}

// Returns once every submitted job has been collected; finish() needs this before it writes the
// last batch.
QCoro::Task<> VolumeScanRun::drainJobs()
{
    collectOutcomes();
    while (m_jobs.taken() < m_jobs.submitted()) {
        co_await m_jobs.arrival(m_jobs.submitted() - m_jobs.taken());
        collectOutcomes();
    }
}

void VolumeScanRun::handleOutcome(const FileJobOutcome &outcome)
{
    using Kind = FileJobOutcome::Kind;
    // Kinds that return here are not counted as processed; those that break go on to the count at
    // the end.
    switch (outcome.kind) {
    case Kind::NotAFile:
    case Kind::Stopped:
        return;
    case Kind::Unreadable:
        ++m_errors;
        log(QStringLiteral("[Scan] Errore %1: %2").arg(outcome.path, outcome.error));
        // A file that vanished between the listing and its read is how a disk pulled
        // mid-scan shows first.
        if (outcome.errorNumber == ENOENT || outcome.errorNumber == ENOTDIR)
            checkFoldersStillThere();
        break;
    case Kind::Empty:
        break;
    case Kind::Indexed:
        if (!outcome.metadataGivenUp.isEmpty()) {
            // Catalogued all the same (it is a file to keep safe), dated by its name or
            // its modification time; reported with the files that could not be read.
            ++m_errors;
            log(QStringLiteral("[Scan] Metadati non letti %1: %2").arg(outcome.path, outcome.metadataGivenUp));
        }
        m_batch.push_back(outcome.row);
        // Only a full rescan's clean-up asks which paths were met.
        if (m_request.fullRescan)
            m_seenPaths.insert(outcome.row.relPath);
        break;
    case Kind::Failed:
        ++m_errors;
        log(QStringLiteral("[Scan] Errore %1: %2").arg(outcome.path, outcome.error));
        // A failed read can also be the first sign of a lost drive, whatever its error says.
        checkFoldersStillThere();
        break;
    }
    countProcessed(outcome.path);
}

void VolumeScanRun::rememberWatchedFolders(const QStringList &scanFolders)
{
    // The drive root comes first so that a pulled disk is reported as the drive and not as one of
    // its folders.
    m_watched.clear();
    QStringList folders;
    const QString driveRoot = volumeRootOf(m_scanRoot);
    // The system disk's root never goes away; its folders can.
    if (!driveRoot.isEmpty())
        folders << driveRoot;
    folders << m_scanRoot << scanFolders;
    folders.removeDuplicates();
    for (const QString &folder : folders) {
        // A folder that cannot be identified now is not watched, so its absence later does not
        // stop the scan.
        if (const auto identity = folderIdentity(folder))
            m_watched.push_back(*identity);
    }
}

void VolumeScanRun::checkFoldersStillThere()
{
    // The first loss settles it; later failures add no second message.
    if (m_aborted)
        return;
    for (const FolderIdentity &folder : m_watched) {
        if (stillThere(folder))
            continue;
        m_aborted = true;
        // Files not yet started would only fail one by one on the missing drive.
        m_jobs.discardQueued();
        const bool isDriveRoot = folder.path == volumeRootOf(m_scanRoot);
        log(QStringLiteral("[Scan] Drive root \"%1\" non accessibile — scan interrotta")
                .arg(isDriveRoot ? withTrailingSlash(folder.path) : folder.path));
        return;
    }
}

void VolumeScanRun::countProcessed(const QString &path)
{
    ++m_processed;
    if (m_processed % 100 == 0 && m_host.homeExists())
        showProgress(path);
}

void VolumeScanRun::showProgress(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Shows the last two parts: "/media/A/Foto/1.jpg" becomes "Foto/1.jpg".
    m_progress.showProgress(m_base + m_processed,
        parts.size() >= 2 ? parts.at(parts.size() - 2) + QLatin1Char('/') + parts.last()
                          : (parts.isEmpty() ? path : parts.last()));
}

QCoro::Task<> VolumeScanRun::flushScanBatch()
{
    // The earlier batch must be settled first, so that checkpoints move forward in walk order.
    co_await settlePendingWrite();
    if (m_batch.empty() || !m_host.homeExists() || cancelRequested())
        co_return;
    ScanBatch rows;
    // Leaves m_batch empty and ready to gather while these rows are written.
    rows.swap(m_batch);
    PendingWrite pending;
    // Read before the rows are moved into the write.
    pending.lastPath = rows.back().relPath;
    pending.rows = qint64(rows.size());
    pending.processed = m_processed;
    // The batch is written while the next one is gathered; its result is taken (and the
    // checkpoint moved) before the next batch goes.
    pending.written = writeBatchLogged(m_host.catalogue(), std::move(rows), m_target, m_changedEarlier);
    m_pending.emplace(std::move(pending));
}

QCoro::Task<> VolumeScanRun::settlePendingWrite()
{
    if (!m_pending)
        co_return;
    // Taken out and cleared before the wait, so the same write cannot be awaited twice.
    PendingWrite pending = std::move(*m_pending);
    m_pending.reset();
    const bool written = co_await std::move(pending.written);
    if (written) {
        m_progress.addAdded(pending.rows);
    } else {
        // The lost rows must be found again by the next scan: never move past them.
        m_checkpointEnabled = false;
    }
    // If batch 1 succeeds, 2 fails and 3 succeeds, the checkpoint stays at the last path of batch
    // 1.
    if (m_checkpointEnabled)
        m_checkpoint.write(pending.lastPath, pending.processed);
}

// The order matters: outcomes still under way fill the batch, so the jobs are drained before the
// last flush, and that flush only starts a write, which then has to be settled.
QCoro::Task<> VolumeScanRun::finish()
{
    // A walk whose folders went away simply ends: it must not pass for a complete one.
    if (!cancelRequested())
        checkFoldersStillThere();
    if (cancelRequested() || m_aborted)
        m_jobs.discardQueued();
    co_await drainJobs();
    // Metadata workers are started again by the next scan; none waits idle meanwhile.
    MetadataWorkers::shared().endIdle();
    co_await flushScanBatch();
    co_await settlePendingWrite();
    if (m_host.homeExists())
        m_progress.showWalkDone(m_base + m_processed);
    // A scan that gets this far leaves no resume point, so the next walk starts at the beginning
    // and skips known paths. Only one cut off earlier leaves its checkpoint behind.
    m_checkpoint.remove();

    // Taken once, so a cancel that arrives during the steps below does not make them disagree.
    const bool cancelled = cancelRequested();
    const bool complete = !cancelled && !m_aborted;
    // After a partial walk, files not yet reached would look the same as deleted ones, and their
    // copies would be removed.
    if (m_request.fullRescan && complete) {
        VanishedCopiesScope scope;
        scope.volumeId = m_volumeId;
        scope.scanRoot = m_scanRoot;
        scope.seenPaths = m_seenPaths;
        scope.cloudOnlyPaths = m_cloudOnlyPaths;
        scope.volumeRoots = m_host.volumeRoots();
        const QList<qint64> fileIds = co_await removeVanishedCopies(m_host.catalogue(), std::move(scope));
        bool anyOrphan = false;
        // The call stands on the left of "||" so that it runs for every file, even after one
        // orphan was found.
        for (const qint64 fileId : fileIds)
            anyOrphan = (co_await m_host.recordBackupOrphan(fileId)) || anyOrphan;
        if (anyOrphan)
            co_await m_host.refreshOrphanNotice();
        if (!fileIds.isEmpty() && m_host.homeExists()) {
            // If pins were added during the scan, these files join the ones mended below;
            // otherwise one background refresh covers them.
            if (m_pinsAppended) {
                for (const qint64 fileId : fileIds)
                    m_changedEarlier->fileIds.insert(fileId);
            } else {
                m_host.refreshPinsInBackground();
            }
        }
    }
    if (m_pinsAppended && m_host.homeExists()) {
        // Only new files joined the pins while the scan ran: the last batches join them
        // now, then the files whose earlier rows it changed are read again, each alone, so
        // the pins are never held twice; after a failed batch, one full refresh.
        try {
            if (m_changedEarlier->unknown) {
                co_await m_host.refreshPins();
            } else {
                co_await m_host.refreshNewPins();
                if (!m_changedEarlier->fileIds.isEmpty()) {
                    QList<qint64> changed = m_changedEarlier->fileIds.values();
                    // Releases the set before the refresh, which then holds the only list.
                    m_changedEarlier->fileIds = {};
                    co_await m_host.refreshChangedPins(std::move(changed));
                }
                co_await m_host.refreshCounts();
            }
        } catch (const std::exception &error) {
            log(QStringLiteral("[Scan] Errore aggiornamento pin: %1").arg(QString::fromUtf8(error.what())));
        }
    }
    // Only a complete scan counts as recent: a stopped or interrupted one must not hold
    // back the next scan for hours.
    if (complete) {
        SqlArgs args{clock().epochMs(), m_volumeId};
        co_await executeSql(
            m_host.catalogue(), QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"), std::move(args));
    }
    // An interrupted scan must not read as a clean one in the log.
    log(QStringLiteral("[%1] Scansione volume %2: %3 file, errori: %4")
            .arg(clock().localNow().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                m_aborted ? QStringLiteral("interrotta") : QStringLiteral("completata"))
            .arg(m_processed)
            .arg(m_errors));

    // A cancelled scan shows no dialog, as the user ended it. Errors include files that were
    // catalogued without their metadata.
    if ((m_errors > 0 || m_aborted) && !cancelled && m_host.homeExists()) {
        // Read again because the volume may have been renamed during the scan; without a row or
        // label, the scan root stands in.
        const auto row = co_await readVolumeRow();
        const QString label
            = row ? readOptionalColumn<QString>(*row, QStringLiteral("label")).value_or(m_scanRoot) : m_scanRoot;
        m_host.showScanEndDialog(scanEndDialog(m_aborted, label, m_errors));
    }
}

} // namespace

// The run lives in this coroutine's frame, so its state lasts through every wait. The host is held
// by reference and must outlive the scan and any pin refresh still running after it.
QCoro::Task<> scanVolume(ScanHost &host, qint64 volumeId, QString scanRoot, ScanFlags request)
{
    VolumeScanRun run(host, volumeId, std::move(scanRoot), request);
    co_await run.run();
}

} // namespace corvanta
