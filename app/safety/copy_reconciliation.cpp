// Copy reconciliation: the status of the copies on disks brought in line with the disks.
#include "safety/copy_reconciliation.h"

#include <QFile>
#include <QHash>
#include <QPointer>

#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "platform/clock.h"
#include "safety/backup_host.h"
#include "safety/repair_host.h"
#include "safety/repair_support.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "volumes/content_fingerprint.h"

namespace corvanta {
namespace {

// 24 h in milliseconds: the least time between two full runs. The run for a single volume does not
// look at it.
constexpr qint64 kOncePerMs = 86'400'000;
// The full run waits up to 60 s for the drives and asks every 250 ms, so about 240 times before it
// gives up.
constexpr qint64 kDrivesWaitMs = 60'000;
constexpr qint64 kDrivesPollMs = 250;
constexpr qint64 kPhoneQuietMs = 15'000;

// The one holder of the replaceable probe, returned by reference so that deviceOf can call what
// setMountDeviceProbe puts in.
MountDeviceProbe &probe()
{
    static MountDeviceProbe current;
    return current;
}

// No value means the root could not be read, and reconcileRows then refuses to mark a file as
// missing on that volume.
std::optional<dev_t> deviceOf(const QString &mountRoot)
{
    if (probe())
        return probe()(mountRoot);
    struct stat s { };
    if (::stat(QFile::encodeName(mountRoot).constData(), &s) != 0)
        return std::nullopt;
    return s.st_dev;
}

QString probedRootOf(const QString &mountedScanFolder)
{
    const QString root = volumeRootOf(mountedScanFolder);
    return root.isEmpty() ? QStringLiteral("/") : root;
}

// One copy with the facts of its volume and file joined in. The joins are outer ones, so scanFrom
// and rootPath may be absent and an unmatched file leaves the hash empty.
struct CopyRow {
    qint64 id = 0;
    QString path;
    qint64 volumeId = 0;
    qint64 status = 0;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    bool isBackup = false;
    QString hash;
};

// Ends inside its WHERE clause so that reconcileVolumeCopies can append one more condition. Rows
// whose path was emptied are left out, since there is no place to look at. Status 2 is a missing
// copy; 0 and 1 are what a found one gets back, on a backup volume and on any other.
const QString kRowsSql = QStringLiteral(
    "SELECT fc.id AS cid, fc.path, fc.volume_id, fc.status, v.scan_from, v.root_path, v.is_backup, mf.hash "
    "FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id LEFT JOIN files mf ON mf.id = fc.file_id "
    "WHERE fc.volume_id IS NOT NULL AND fc.path IS NOT NULL AND fc.path != '' AND fc.status IN (0, 1, 2)");

std::vector<CopyRow> copyRowsOf(const std::vector<ResultRow> &rows)
{
    std::vector<CopyRow> out;
    out.reserve(rows.size());
    for (const ResultRow &r : rows) {
        CopyRow row;
        row.id = readColumn<qint64>(r, u"cid");
        row.path = readOptionalColumn<QString>(r, u"path").value_or(QString());
        row.volumeId = readColumn<qint64>(r, u"volume_id");
        row.status = readOptionalColumn<qint64>(r, u"status").value_or(0);
        row.scanFrom = readOptionalColumn<QString>(r, u"scan_from");
        row.rootPath = readOptionalColumn<QString>(r, u"root_path");
        row.isBackup = readOptionalColumn<qint64>(r, u"is_backup").value_or(0) == 1;
        // An empty hash cannot bring a row back: reconcileRows wants a fingerprint that is not
        // empty and equals it.
        row.hash = readOptionalColumn<QString>(r, u"hash").value_or(QString());
        out.push_back(std::move(row));
    }
    return out;
}

// A volume the run may touch: its disk passed the test, its root had this device then.
struct CheckedVolume {
    // False by default, so looking up a volume id that was not checked gives an entry the run
    // leaves alone.
    bool usable = false;
    QString probedRoot;
    std::optional<dev_t> device;
};

// seen also counts the rows passed over because their volume is not usable, so the totals in the
// log are rows walked, not files tested.
struct Counts {
    qint64 seen = 0;
    qint64 marked = 0;
    qint64 restored = 0;
};

// Unknown matches neither branch in reconcileRows, so a read error leaves the row's status as it
// was.
enum class Presence {
    Present,
    Gone,
    Unknown
};

// stat follows links, so a link whose target went away counts as Gone.
Presence presenceOf(const QString &path)
{
    if (path.isEmpty())
        return Presence::Gone;
    struct stat s { };
    if (::stat(QFile::encodeName(path).constData(), &s) == 0)
        return Presence::Present;
    // Only a missing entry says the file went; anything else says nothing about it.
    return errno == ENOENT || errno == ENOTDIR ? Presence::Gone : Presence::Unknown;
}

// Compares each row with its disk and writes only a change of status: present to missing, or
// missing back to present. The rows, volumes, roots and counts come by reference across
// suspensions, so the caller must keep them alive until this ends; both callers await it with
// locals of their own. alive is asked again after a pause or a hashing, because the host may go in
// the meantime.
QCoro::Task<> reconcileRows(BackupHost &backup, QPointer<QObject> alive, const std::vector<CopyRow> &rows,
    const QHash<qint64, CheckedVolume> &volumes, const VolumeRootMap &roots, Counts &counts)
{
    const SqlExecutor &catalogue = backup.catalogue();
    for (const CopyRow &row : rows) {
        if (!alive)
            co_return;
        ++counts.seen;
        // Makes way for a phone that was active in the last 15 s by pausing 50 ms before each row,
        // so 1,000 rows take at least 50 s. Otherwise there is a 1 ms pause on every 50th row, 20
        // in all for the same 1,000.
        const std::optional<qint64> phoneAt = backup.lastPhoneActivityAt();
        if (phoneAt && clock().monotonicMs() - *phoneAt < kPhoneQuietMs)
            co_await sleepFor(50);
        else if (counts.seen % 50 == 0)
            co_await sleepFor(1);
        if (!alive)
            co_return;
        const CheckedVolume checked = volumes.value(row.volumeId);
        if (!checked.usable)
            continue;
        const QString path = absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots);
        const Presence presence = presenceOf(path);
        // Marking needs a device recorded at the disk test and the same one now. With 2049
        // recorded and 2050 read here, or with nothing recorded, the row keeps its status.
        if (row.status != 2 && presence == Presence::Gone) {
            // A disk pulled since its test keeps its root entry until the next tick.
            if (!checked.device || deviceOf(checked.probedRoot) != checked.device)
                continue;
            QCoro::Task<> writing
                = executeSql(catalogue, QStringLiteral("UPDATE copies SET status = 2 WHERE id = ?"), sqlArgs(row.id));
            co_await std::move(writing);
            ++counts.marked;
        } else if (row.status == 2 && presence == Presence::Present) {
            // The name alone may now hold another file (a camera counter restarting).
            QString fingerprint;
            // A file that cannot be fingerprinted leaves the text empty, so its row stays missing
            // and the run goes on with the next one.
            try {
                QCoro::Task<QString> hashing = contentFingerprint(path);
                fingerprint = co_await std::move(hashing);
            } catch (const FingerprintError &) {
            }
            if (!alive)
                co_return;
            if (fingerprint.isEmpty() || fingerprint != row.hash)
                continue;
            // The status held before the loss is not in the row, so it is worked out from the
            // volume: 0 on a backup volume, 1 elsewhere.
            QCoro::Task<> writing = executeSql(catalogue, QStringLiteral("UPDATE copies SET status = ? WHERE id = ?"),
                sqlArgs(qint64(row.isBackup ? 0 : 1), row.id));
            co_await std::move(writing);
            ++counts.restored;
        }
    }
}

// The disk test of each mounted volume among the rows, once.
QCoro::Task<QHash<qint64, CheckedVolume>> checkVolumes(
    BackupHost &backup, QPointer<QObject> alive, const std::vector<CopyRow> &rows, const VolumeRootMap &roots)
{
    QHash<qint64, CheckedVolume> checked;
    RunDiskTests disks(backup);
    for (const CopyRow &row : rows) {
        if (!alive)
            co_return QHash<qint64, CheckedVolume>();
        if (checked.contains(row.volumeId))
            continue;
        // Stays unusable when the volume has no mount root or no row. It is stored all the same,
        // so the other copies of that volume do not repeat the lookup.
        CheckedVolume entry;
        const auto root = roots.constFind(row.volumeId);
        if (root != roots.constEnd()) {
            QCoro::Task<std::optional<Volume>> reading = readVolumeRow(backup.catalogue(), row.volumeId);
            const std::optional<Volume> volume = co_await std::move(reading);
            if (volume) {
                QCoro::Task<bool> testing = disks.passes(*volume);
                entry.usable = co_await std::move(testing);
                entry.probedRoot = probedRootOf(*root);
                // Read straight after the disk test, so that reconcileRows can notice a disk
                // pulled or swapped between this point and the moment it marks a row.
                entry.device = deviceOf(entry.probedRoot);
            }
        }
        checked.insert(row.volumeId, entry);
    }
    co_return checked;
}

// The statement must name its count column n; a null there reads as 0.
QCoro::Task<qint64> countOf(const SqlExecutor &catalogue, const QString &sql)
{
    CustomSelect select = customSelect(catalogue, sql);
    const ResultRow row = co_await firstRowOf(std::move(select));
    co_return readOptionalColumn<qint64>(row, u"n").value_or(0);
}

// Only reads and logs. The full run calls it after the corrections, so its figures describe the
// catalogue as the run leaves it.
QCoro::Task<> logDiagnosis(const SqlExecutor &catalogue)
{
    const qint64 files = co_await countOf(catalogue, QStringLiteral("SELECT COUNT(*) AS n FROM files"));
    const qint64 copies = co_await countOf(catalogue, QStringLiteral("SELECT COUNT(*) AS n FROM copies"));
    const qint64 volumes = co_await countOf(catalogue, QStringLiteral("SELECT COUNT(*) AS n FROM volumes"));
    const qint64 orphans = co_await countOf(catalogue,
        QStringLiteral("SELECT COUNT(*) AS n FROM copies c WHERE c.volume_id IS NOT NULL "
                       "AND NOT EXISTS (SELECT 1 FROM volumes v WHERE v.id = c.volume_id)"));
    // Counts groups, not surplus rows: three identical rows add 1, not 2. Rows without a volume
    // fall into one group per file and path, since GROUP BY treats nulls as equal.
    const qint64 duplicates = co_await countOf(catalogue,
        QStringLiteral("SELECT COUNT(*) AS n FROM (SELECT 1 FROM copies WHERE path IS NOT NULL AND path != '' "
                       "GROUP BY file_id, path, volume_id HAVING COUNT(*) > 1)"));
    // More than 5 means that a file enters the count at its sixth copy.
    const qint64 crowded = co_await countOf(catalogue,
        QStringLiteral("SELECT COUNT(*) AS n FROM (SELECT 1 FROM copies GROUP BY file_id HAVING COUNT(*) > 5)"));
    log(QStringLiteral("[ReconcileCopies][DIAGNOSI] files=%1 copies=%2 volumes=%3 copie_con_volume_id_orfano=%4 "
                       "righe_duplicate_stesso_file+path+volume=%5 file_con_più_di_5_copie=%6")
            .arg(files)
            .arg(copies)
            .arg(volumes)
            .arg(orphans)
            .arg(duplicates)
            .arg(crowded));
    CustomSelect select = customSelect(catalogue,
        QStringLiteral("SELECT device_id, COUNT(*) AS n FROM copies GROUP BY device_id ORDER BY n DESC LIMIT 15"));
    const std::vector<ResultRow> owners = co_await selectRows(std::move(select));
    for (const ResultRow &row : owners) {
        const SqlValue *device = row.find(u"device_id");
        log(QStringLiteral("[ReconcileCopies][DIAGNOSI] device_id=\"%1\" → %2 copie")
                .arg(device ? device->displayText() : QStringLiteral("null"))
                .arg(readOptionalColumn<qint64>(row, u"n").value_or(0)));
    }
}

} // namespace

MountDeviceProbe setMountDeviceProbe(MountDeviceProbe replacement)
{
    return std::exchange(probe(), std::move(replacement));
}

// The full run: wait for the drives, read the rows, test the disks, correct the statuses, log the
// diagnosis and only then store the run's time. An early return or an error leaves the stored time
// alone, so the next call tries again instead of waiting out the 24 h. Errors end in the log and
// do not reach the caller.
QCoro::Task<> SafetyPart::reconcileCopies()
{
    QPointer<QObject> alive(host.context());
    try {
        BackupHost &backup = backupHost();
        const SqlExecutor &catalogue = backup.catalogue();
        SettingsStore *settings = backup.settings();
        if (settings) {
            QCoro::Task<std::optional<qint64>> reading
                = settings->getLocalIntSetting(catalogue, settingsKey::reconcileStaleCopiesLastRun);
            const std::optional<qint64> last = co_await std::move(reading);
            // A run started 23 h ago makes this call return; one started exactly 24 h ago does
            // not. Without a settings store or a stored time there is no limit.
            if (last && clock().epochMs() - *last < kOncePerMs) {
                log(QStringLiteral("[ReconcileCopies] saltato: già eseguito meno di 24h fa"));
                co_return;
            }
        }
        // Mount roots are known only once the drives found at start are handled.
        const qint64 waitUntil = clock().monotonicMs() + kDrivesWaitMs;
        // Going on too early would find volumes without a root and pass over their copies, yet
        // still store the run as done. The deadline uses the monotonic clock, so a change of the
        // system time does not move it.
        while (!repairHost().drivesInitialised()) {
            if (clock().monotonicMs() >= waitUntil) {
                log(QStringLiteral("[ReconcileCopies] drive non pronti — rinviato"));
                co_return;
            }
            co_await sleepFor(kDrivesPollMs);
            if (!alive)
                co_return;
        }

        // Taken before the work, so the 24 h count from the start of the run and not from its end.
        const qint64 startedAt = clock().epochMs();
        // One snapshot for both the disk tests and the path building, so that a copy is looked for
        // under the root that was tested.
        const VolumeRootMap roots = backup.volumeRoots();
        CustomSelect select = customSelect(catalogue, kRowsSql);
        const std::vector<ResultRow> read = co_await selectRows(std::move(select));
        const std::vector<CopyRow> rows = copyRowsOf(read);
        log(QStringLiteral("[ReconcileCopies] verifico %1 copie...").arg(rows.size()));
        QCoro::Task<QHash<qint64, CheckedVolume>> checking = checkVolumes(backup, alive, rows, roots);
        const QHash<qint64, CheckedVolume> volumes = co_await std::move(checking);
        if (!alive)
            co_return;
        Counts counts;
        QCoro::Task<> reconciling = reconcileRows(backup, alive, rows, volumes, roots, counts);
        co_await std::move(reconciling);
        if (!alive)
            co_return;
        if (counts.marked > 0)
            log(QStringLiteral("[ReconcileCopies] %1/%2 copie fantasma corrette — /needed le riproporrà")
                    .arg(counts.marked)
                    .arg(counts.seen));
        if (counts.restored > 0)
            log(QStringLiteral("[ReconcileCopies] %1/%2 copie \"missing\" ripristinate (file ritrovato su disco)")
                    .arg(counts.restored)
                    .arg(counts.seen));
        QCoro::Task<> diagnosis = logDiagnosis(catalogue);
        co_await std::move(diagnosis);
        if (settings) {
            QCoro::Task<> writing
                = settings->setLocalIntSetting(catalogue, settingsKey::reconcileStaleCopiesLastRun, startedAt);
            co_await std::move(writing);
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("[ReconcileCopies] errore: ") + QString::fromUtf8(error.what()));
    }
}

// The same correction for one volume, for when only that disk matters. It neither obeys nor stores
// the 24 h time, does not wait for the drives and skips the diagnosis.
QCoro::Task<> SafetyPart::reconcileVolumeCopies(qint64 volumeId)
{
    QPointer<QObject> alive(host.context());
    try {
        BackupHost &backup = backupHost();
        const SqlExecutor &catalogue = backup.catalogue();
        const VolumeRootMap roots = backup.volumeRoots();
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(volumeId));
        CustomSelect select
            = customSelect(catalogue, kRowsSql + QStringLiteral(" AND fc.volume_id = ?"), std::move(variables));
        const std::vector<ResultRow> read = co_await selectRows(std::move(select));
        const std::vector<CopyRow> rows = copyRowsOf(read);
        if (rows.empty() || !alive)
            co_return;
        QCoro::Task<QHash<qint64, CheckedVolume>> checking = checkVolumes(backup, alive, rows, roots);
        const QHash<qint64, CheckedVolume> volumes = co_await std::move(checking);
        // A volume that is not mounted or fails its disk test ends the run without a log line, its
        // rows untouched.
        if (!alive || !volumes.value(volumeId).usable)
            co_return;
        Counts counts;
        QCoro::Task<> reconciling = reconcileRows(backup, alive, rows, volumes, roots, counts);
        co_await std::move(reconciling);
        if (!alive)
            co_return;
        log(QStringLiteral("[ReconcileCopies] volume %1: %2 verificate, %3 segnate missing, %4 ripristinate")
                .arg(volumeId)
                .arg(counts.seen)
                .arg(counts.marked)
                .arg(counts.restored));
    } catch (const std::exception &error) {
        log(QStringLiteral("[ReconcileCopies] errore volume %1: %2")
                .arg(volumeId)
                .arg(QString::fromUtf8(error.what())));
    }
}

} // namespace corvanta
