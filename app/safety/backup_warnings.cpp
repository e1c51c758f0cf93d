/*
 * Works out which backup and archive disks deserve a warning and hands the result over in one
 * call. One check runs at a time: callers that arrive meanwhile share a completer and a single
 * follow-up check, which starts even if the first one failed. The check itself reads settings,
 * volume rows and the mounted roots, and sends each kind of notice at most once per local day.
 */
#include "safety/backup_warnings.h"

#include <QPointer>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/format_bytes.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "safety/backup_host.h"
#include "safety/backup_trigger_host.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

struct StaleResult {
    // Counts every stale volume, backup or not; the other two fields concern only the first stale
    // backup disk that is not plugged in.
    qint64 count = 0;
    bool backupFound = false;
    std::optional<qint64> daysSinceSeen; // of the first stale backup volume
};

bool olderThan(const std::optional<qint64> &at, qint64 now, qint64 limit)
{
    // A missing time counts as old, while an age of exactly the limit does not.
    return !at || now - *at > limit;
}

QString whenText(const AppLocalizations &t, const std::optional<qint64> &days)
{
    if (!days)
        return t.neverConnectedText();
    if (*days == 0)
        return t.todayText();
    if (*days == 1)
        return t.yesterdayText();
    return t.daysAgoText(*days);
}

} // namespace

QStringList dismissedArchiveDiskIds(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return {};
    // The last argument turns exceptions off: broken text gives a discarded value, which is not an
    // array and so ends as unreadable.
    const nlohmann::json parsed = nlohmann::json::parse(value->toStdString(), nullptr, false);
    QStringList ids;
    bool readable = parsed.is_array();
    if (readable) {
        for (const nlohmann::json &entry : parsed) {
            // One entry of another type discards the whole list: ["3", 5] yields no ids, so disk 3
            // can warn again.
            if (!entry.is_string()) {
                readable = false;
                break;
            }
            ids << QString::fromStdString(entry.get<std::string>());
        }
    }
    if (!readable) {
        log(QStringLiteral("[Backup] archive_disk_warn_dismissed_ids illeggibile, ignorato: ") + *value);
        return {};
    }
    return ids;
}

QString todayKey()
{
    // The first ten characters of the ISO text are the local date, so the key changes at local
    // midnight.
    return clock().localNow().toString(Qt::ISODate).left(10);
}

// Both strings are taken by value because they are needed after the waits.
QCoro::Task<> SafetyPart::notifyOncePerDay(QString key, QString message)
{
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const QString today = todayKey();
    const std::optional<QString> last = co_await settingsGet(*db, key, settingsKey::localDevice);
    if (last == today)
        co_return;
    // The day is stored before the notice goes out, so a later call finds it and stays silent; if
    // storing throws, no notice is sent.
    co_await settingsSet(*db, key, today, settingsKey::localDevice);
    backupHost().notify(QStringLiteral("Corvanta"), message);
}

QCoro::Task<> SafetyPart::checkBackupWarnings()
{
    if (m_warningsCheckRunning) {
        // Runs once after the one under way; every request meanwhile joins it.
        if (!m_warningsRecheck)
            m_warningsRecheck = std::make_shared<Completer>();
        QFuture<void> joined = m_warningsRecheck->future();
        co_await joined;
        co_return;
    }
    QCoro::Task<> turn = runWarningsCheckTurn();
    co_await std::move(turn);
}

QCoro::Task<> SafetyPart::runWarningsCheckTurn()
{
    m_warningsCheckRunning = true;
    // The part may be gone when the check resumes (the controller closed meanwhile).
    QPointer<QObject> alive(host.context());
    std::exception_ptr failure;
    // An exception is held back until the running flag is cleared and the queued check started.
    // Passing it on at once would leave the flag set, and every later caller would wait for a
    // check that never comes.
    try {
        QCoro::Task<> check = computeBackupWarnings();
        co_await std::move(check);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    m_warningsCheckRunning = false;
    // Taking the completer out leaves the slot empty, so requests made during the follow-up check
    // create a new one and get a check after it.
    if (std::shared_ptr<Completer> waiting = std::exchange(m_warningsRecheck, nullptr))
        runDetached(runQueuedWarningsCheck(std::move(waiting)));
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> SafetyPart::runQueuedWarningsCheck(std::shared_ptr<Completer> waiting)
{
    // Completes on failure as well, so joined callers are always let go; they do not receive the
    // exception themselves.
    struct CompleteOnExit {
        std::shared_ptr<Completer> completer;
        ~CompleteOnExit() { completer->complete(); }
    } done{std::move(waiting)};
    // A QCoro task starts running at the call, so the running flag is set again before another
    // caller can get in.
    QCoro::Task<> turn = runWarningsCheckTurn();
    co_await std::move(turn);
}

QCoro::Task<> SafetyPart::computeBackupWarnings()
{
    const std::shared_ptr<const SqlExecutor> db = openCatalogue();
    const QString today = todayKey();

    // 1. Silenced for today.
    const std::optional<QString> dismissedDay
        = co_await settingsGet(*db, settingsKey::staleDismissedDay, settingsKey::localDevice);
    if (dismissedDay == today) {
        if (host.homeExists())
            setWarningsDismissed(true);
        co_return;
    }

    // 2. The period.
    const std::optional<QString> daysText
        = co_await settingsGet(*db, settingsKey::backupWarnDays, settingsKey::localDevice);
    // Without a usable number the period is 7 days.
    const int days = int(parseIntSetting(daysText).value_or(7));
    const qint64 limit = qint64(days) * kDayMs;
    const qint64 now = clock().epochMs();

    // 3. Stale volumes.
    StaleResult stale;
    const VolumeRootMap mounted = host.volumeRoots();
    const std::vector<ResultRow> volumes = co_await selectRows(customSelect(*db,
        QStringLiteral("SELECT id, last_scanned, last_seen, is_backup, orphan_backup_only FROM volumes "
                       "WHERE ignored = 0 AND scan_from IS NOT NULL")));
    for (const ResultRow &row : volumes) {
        const std::optional<qint64> lastScanned = readOptionalColumn<qint64>(row, u"last_scanned");
        const std::optional<qint64> lastSeen = readOptionalColumn<qint64>(row, u"last_seen");
        // A disk that only receives orphan files is not stale for lack of a scan.
        const bool orphanOnly = readOptionalColumn<qint64>(row, u"orphan_backup_only").value_or(0) == 1;
        // With a period of 7 days, a disk seen yesterday but scanned 8 days ago is stale; the same
        // disk kept for orphans only is not. Either kind is stale once it has not been seen for
        // more than 7 days.
        const bool isStale = (!orphanOnly && olderThan(lastScanned, now, limit)) || olderThan(lastSeen, now, limit);
        if (!isStale)
            continue;
        ++stale.count;
        // The warning says the backup disk is not connected: one plugged in now is not.
        const bool pluggedIn = mounted.contains(readColumn<qint64>(row, u"id"));
        if (!stale.backupFound && !pluggedIn && readOptionalColumn<bool>(row, u"is_backup").value_or(false)) {
            stale.backupFound = true;
            // Whole days are counted, so 47 hours give 1, shown as yesterday. A disk without a
            // time leaves the field empty, which whenText words as never connected.
            if (lastSeen)
                stale.daysSinceSeen = (now - *lastSeen) / kDayMs;
        }
    }

    // 4. Archive disks.
    const std::optional<QString> dismissedValue
        = co_await settingsGet(*db, settingsKey::archiveDiskWarnDismissedIds, settingsKey::localDevice);
    const QStringList dismissed = dismissedArchiveDiskIds(dismissedValue);
    std::optional<QString> archiveWarning;
    std::optional<qint64> archiveVolumeId;
    const std::vector<ResultRow> archives = co_await selectRows(customSelect(*db,
        QStringLiteral("SELECT id, label, free_size, total_size FROM volumes "
                       "WHERE type = 0 AND ignored = 0 AND scan_from IS NOT NULL AND is_backup = 0")));
    // Until the first drive list has been handled, a missing root proves nothing, so only the
    // space test below can warn.
    const bool drivesKnown = triggerHost().drivesInitialised();
    // Fetched again because disks may have come or gone during the waits since step 3.
    const VolumeRootMap roots = host.volumeRoots();
    for (const ResultRow &row : archives) {
        const qint64 id = readColumn<qint64>(row, u"id");
        if (dismissed.contains(QString::number(id)))
            continue;
        const QString label = readOptionalColumn<QString>(row, u"label").value_or(QString());
        const std::optional<qint64> freeSize = readOptionalColumn<qint64>(row, u"free_size");
        // A missing total becomes 0, which switches the space test off, as does an unknown free
        // size.
        const qint64 totalSize = readOptionalColumn<qint64>(row, u"total_size").value_or(0);
        if (drivesKnown && !roots.contains(id)) {
            archiveWarning = QStringLiteral("Disco Archivio \"%1\" non collegato.").arg(label);
        } else if (freeSize && totalSize > 0 && *freeSize < archiveNearlyFullBelow(totalSize)) {
            archiveWarning = QStringLiteral("Disco Archivio \"%1\" quasi pieno: solo %2 liberi.")
                                 .arg(label, formatBytes(*freeSize));
        }
        // The first disk with a problem wins, as there is room for one text and one id. Dismissed
        // disks were passed over above, so they do not hide the next one.
        if (archiveWarning) {
            archiveVolumeId = id;
            break;
        }
    }
    // The daily limit covers only the notice; the text itself is passed to showWarnings on every
    // check.
    if (archiveWarning) {
        QCoro::Task<> notified = notifyOncePerDay(settingsKey::archiveDiskNotifDay, *archiveWarning);
        co_await std::move(notified);
    }

    // 5. The stale-backup warning, and everything shown in one change.
    if (!host.homeExists())
        co_return;
    std::optional<QString> staleText;
    const qint64 unsafe = triggerHost().unsafeFileCount();
    // An absent backup disk is worth a text only while some files are unsafe; the stale count is
    // passed on either way.
    if (stale.backupFound && unsafe > 0) {
        const AppLocalizations &t = currentTexts();
        staleText = t.filesWithoutBackupDiskNotConnectedText(unsafe, whenText(t, stale.daysSinceSeen));
        QCoro::Task<> notified = notifyOncePerDay(settingsKey::backupStaleNotifDay, *staleText);
        co_await std::move(notified);
        if (!host.homeExists())
            co_return;
    }
    // Also reached with nothing to warn about, in which case both texts and the id are empty.
    showWarnings(stale.count, days, std::move(staleText), std::move(archiveWarning), archiveVolumeId);
}

} // namespace corvanta
