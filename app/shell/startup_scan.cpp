// The start-up scan and the shell's periodic ticks.
#include <QPointer>

#include <algorithm>

#include <qcoro/qcorofuture.h>

#include "catalogue/settings_keys.h"
#include "core/busy_flag.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/desktop_services.h"
#include "shell/home_controller.h"

namespace corvanta {
namespace {

// With a check every 250 ms the scan looks for the drives up to about 240 times before it goes on
// without them.
constexpr qint64 kDrivesWaitMs = 60'000;
constexpr qint64 kDrivesPollMs = 250;

const QString kCountFiles = QStringLiteral("SELECT COUNT(*) as cnt FROM files");
const QString kCountCopies = QStringLiteral("SELECT COUNT(*) as cnt FROM copies");

// The scan dereferences scanFrom without a further test, so the has_value() check here must stay.
bool isStartupScanVolume(const StartupVolume &volume)
{
    return !volume.ignored && volume.scanFrom.has_value() && !volume.isBackup;
}

bool compareVolumesByScanFrom(const StartupVolume &a, const StartupVolume &b)
{
    // A volume without a scan folder compares as an empty text. Sorting happens before such
    // volumes are filtered out, so the comparison has to cope with them.
    return a.scanFrom.value_or(QString()) < b.scanFrom.value_or(QString());
}

} // namespace

// Decides whether this is a first run, shows what the catalogue already holds, waits for the
// drives and then scans the volumes one after the other. The pin refreshes, backup check and file
// notice that follow are scheduled just when there was a volume to scan; the thumbnails are
// started either way.
QCoro::Task<> HomeController::runStartupScan()
{
    if (!m_mounted || !catalogue().isOpen())
        co_return;
    const qint64 files = co_await catalogue().count(kCountFiles);
    const qint64 copies = co_await catalogue().count(kCountCopies);
    // Either table being empty is enough: 500 files with 0 copies still counts as a first scan.
    const bool firstScan = files == 0 || copies == 0;
    log(QStringLiteral("Avvio scan startup: files=%1 copies=%2 firstScan=%3")
            .arg(files)
            .arg(copies)
            .arg(firstScan ? QStringLiteral("true") : QStringLiteral("false")));

    // On a first run only the first-run dialog's ready button releases the folder and
    // drive offers that wait for firstScanDone.
    if (firstScan) {
        if (m_mounted)
            runDetached(showWelcomeAfterAgreement());
    } else {
        completeFirstScanDone();
    }

    QList<StartupVolume> volumes = co_await catalogue().allVolumes();
    // Stable, so volumes with the same scan folder keep the order in which the catalogue returned
    // them.
    std::stable_sort(volumes.begin(), volumes.end(), compareVolumesByScanFrom);
    volumes.removeIf([](const StartupVolume &v) { return !isStartupScanVolume(v); });

    if (!volumes.isEmpty()) {
        // The known count and pins go on screen before the wait for the drives, which can last a
        // minute.
        if (files > 0) {
            if (m_mounted)
                redraw([this, files] { m_fileCount = files; });
            co_await map()._refreshPinsFromDb();
        }

        // Mount points are known only once the drives found at start are processed.
        const qint64 waitUntil = clock().monotonicMs() + kDrivesWaitMs;
        // Also ends when the window is gone or the time is up. After a timeout the loop below
        // still runs, and volumes without a known mount point are skipped.
        while (!this->volumes().drivesInitialised() && m_mounted && clock().monotonicMs() < waitUntil)
            co_await sleepFor(kDrivesPollMs);

        {
            // The braces end the flag's life right after the last volume, before the delay and the
            // refreshes that follow.
            VolumesPart &part = this->volumes();
            BusyFlag scanningFlag([&part, firstScan](bool on) {
                part.setFirstScanRunning(on && firstScan);
                if (on)
                    part.markScanStarted();
                else
                    part.markScanEnded();
            });
            for (const StartupVolume &volume : volumes) {
                // Checked between volumes: a cancel seen here drops the remaining ones.
                if (part.scanCancelRequested())
                    break;
                const std::optional<QString> folder = part.mountedPath(volume.id, *volume.scanFrom);
                if (!folder) {
                    log(QStringLiteral("[Scan] \"%1\" non collegato \u2014 saltato").arg(volume.label));
                    continue;
                }
                co_await part.scanVolume(volume.id, *folder, ScanFlags{false, true, firstScan});
            }
        }

        co_await sleepFor(1'000);
        // A failed refresh is logged and swallowed here, so the later retries and checks are still
        // scheduled.
        try {
            co_await map()._refreshPinsFromDb();
        } catch (...) {
            log(QStringLiteral("[Startup] _refreshPinsFromDb errore: ") + describeException(std::current_exception()));
        }
        // Two more tries at the pins: one after 3 s in any case, one after 8 s that does nothing
        // if pins have arrived by then.
        afterDelay(3'000, [this] { return map()._refreshPinsFromDb(); });
        afterDelay(8'000, [this]() -> QCoro::Task<> {
            if (!map().gpsPins().isEmpty())
                co_return;
            log(QStringLiteral("[Startup] Pin ancora vuoti dopo 8s, riprovo refresh"));
            co_await map()._refreshPinsFromDb();
        });
        startWork(safety().checkBackupWarnings());
        afterDelay(7'000, [this] { return notifyFileIssuesDaily(); });
    }

    startWork(map().scheduleAutoThumbnails());
}

QCoro::Task<> HomeController::showWelcomeAfterAgreement()
{
    // The user may take any time to answer, and the controller can be destroyed meanwhile. It is
    // tested before m_mounted, which may not be read once the object is gone.
    QPointer<HomeController> alive(this);
    // The start-up scan's timer does not wait for the agreement; the dialog does, unless
    // the agreement was accepted on an earlier run.
    if (!m_agreementSettled.isCompleted() && !agreementOnRecord()) {
        QFuture<void> settled = agreementSettled();
        co_await settled;
        if (!alive || !m_mounted)
            co_return;
    }
    QCoro::Task<> showing = phone().showWelcomeDialog();
    co_await std::move(showing);
}

// Sends at most one notice per local calendar day, remembered as a date in the settings. With no
// issues the date stays untouched, so a later call on the same day can still report new ones.
QCoro::Task<> HomeController::notifyFileIssuesDaily()
{
    const QList<FileIssue> issues = co_await safety().loadFileIssues();
    if (issues.isEmpty())
        co_return;
    const QString today = clock().localNow().toString(QStringLiteral("yyyy-MM-dd"));
    const QString key = settingsKey::fileIssuesNotifDay;
    // A setting that was never stored differs from every date, so the first notice goes out.
    if (co_await catalogue().getLocalSetting(key) == today)
        co_return;
    // The day is marked before the notice is sent, and also when there is no notifier.
    co_await catalogue().setLocalSetting(key, today);
    const qsizetype count = issues.size();
    const QString title
        = QStringLiteral("Corvanta \u2013 %1 %2")
              .arg(count)
              .arg(count == 1 ? QStringLiteral("file con avvertimento") : QStringLiteral("file con avvertimenti"));
    if (m_services.notifier)
        m_services.notifier->notify(title, QStringLiteral("Apri Guida \u2192 Avvisi per i dettagli."));
}

QCoro::Task<> HomeController::refreshFileCount()
{
    if (!m_mounted || !catalogue().isOpen())
        co_return;
    const qint64 files = co_await catalogue().count(kCountFiles);
    // Tested again because the window may have closed while the count was being read.
    if (m_mounted)
        redraw([this, files] { m_fileCount = files; });
}

void HomeController::toggleStartupHint()
{
    // Alternates between 0 and 1, since (1 + 1) % 2 is 0. Once the start-up is complete the index
    // stays as it is.
    if (m_mounted && !m_startupComplete)
        redraw([this] { m_startupHintIndex = (m_startupHintIndex + 1) % 2; });
}

QCoro::Task<> HomeController::reloadVolumeList()
{
    const QList<StartupVolume> rows = co_await catalogue().allVolumes();
    // A backup volume counts when it has a backup path and is not ignored; one such volume is
    // enough.
    const bool has = std::any_of(rows.begin(), rows.end(),
        [](const StartupVolume &v) { return v.isBackup && v.backupPath.has_value() && !v.ignored; });
    if (m_mounted)
        safety().setHasBackupVolume(has);
}

// The steps are awaited in turn, except the backup check, which runs alongside the reload of the
// volume list.
QCoro::Task<> HomeController::refreshAll()
{
    if (!m_mounted)
        co_return;
    co_await volumes().showVolumeManager();
    co_await map()._refreshPinsFromDb();
    startWork(safety().checkBackupWarnings());
    co_await reloadVolumeList();
}

} // namespace corvanta
