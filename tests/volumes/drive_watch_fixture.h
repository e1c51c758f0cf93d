/*
 * Lets tests plug and unplug fake disks and watch how the volumes part reacts, without real
 * hardware or waiting. The host and the part's overrides note the calls they receive in lists and
 * counters, while scripted presenters answer the dialogs. A test usually adds catalogue rows,
 * calls startWatch() and then alternates plug() or an unmount with tick(). Every periodic check
 * becomes a task in a shared list, and finish() pumps the clock and the event loop until all of
 * them are ready. Results should be read only after that, because checks wait on catalogue answers
 * delivered by the event loop.
 */
#pragma once

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>

#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "kit/catalogue_text.h"
#include "kit/fake_disk_source.h"
#include "kit/manual_clock.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "kit/system_disk_fixture.h"
#include "kit/temp_home.h"
#include "volumes/drive_offer_dialogs.h"
#include "volumes/scan_host_fake.h"
#include "volumes/volume_dialogs.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta::testing {

// The program around the drive watch: a real catalogue, and a record of everything the
// watch starts elsewhere.
class DriveWatchHost final : public VolumesHost {
public:
    QObject *context() override { return &object; }
    bool homeExists() const override { return mounted; }
    void notifyChanged() override { }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return database; }
    QObject *uiContext() const override { return nullptr; }
    void showFileCount(qint64) override { }
    bool phoneActive() const override { return false; }
    void showMapWebView() override { }
    QCoro::Task<> refreshPins() override
    {
        ++pinRefreshes;
        co_return;
    }
    QStringList mirrorRawFolders() const override { return {}; }
    bool backupRunning() const override { return false; }
    bool mirrorRunning() const override { return false; }
    QCoro::Task<bool> isSystemIdle(int) override { co_return true; }
    QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &, qint64) override { co_return false; }
    QCoro::Task<> refreshOrphanNotice() override { co_return; }
    QCoro::Task<> checkBackupWarnings() override
    {
        ++warningChecks;
        co_return;
    }
    void startBackupCountdown(qint64 volumeId, const QString &scanRoot, qint64 type) override
    {
        countdowns << QStringLiteral("%1 %2 %3").arg(volumeId).arg(scanRoot).arg(type);
    }
    void reconcileVolumeCopies(qint64 volumeId) override { reconciled << volumeId; }
    void scheduleAutoThumbnails() override { ++thumbnailCatchUps; }
    // Without a promise the future is already finished, so waiting code goes straight on. A test
    // that sets firstScan holds such code back until it finishes the promise.
    QFuture<void> firstScanDone() const override
    {
        return firstScan ? firstScan->future() : QtFuture::makeReadyFuture();
    }
    QCoro::Task<std::shared_ptr<void>> prepareForAction() override
    {
        ++mapHides;
        // The pointer is null but still has a deleter, which runs when the last copy is released.
        // That counts the map's return, so mapHides and mapShows are equal once every holder has
        // let go. The deleter uses this host, so no holder may outlive it.
        co_return std::shared_ptr<void>(nullptr, [this](void *) { ++mapShows; });
    }
    QCoro::Task<> refreshAll() override
    {
        ++managerOpenings;
        co_return;
    }
    QString uiLanguage() const override { return language; }
    void showVolumeNotice(VolumeNotice notice) override { notices << notice; }
    QString useForBackupText() const override { return QStringLiteral("Use for backup"); }
    // The backup side's steps, in order, as "<step> <volume id> ...".
    QCoro::Task<> backupVolumeNow(Volume volume, bool noBusyPause) override
    {
        backupSteps << QStringLiteral("now %1 noBusyPause=%2").arg(volume.id).arg(noBusyPause);
        co_return;
    }
    QCoro::Task<> backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool silentIfNothing) override
    {
        // Noted before the possible failure, so a failing backup still leaves its step in the
        // list. The exception is kept in the task and reaches the caller where it awaits it.
        backupSteps << QStringLiteral("backup %1 %2 noBusyPause=%3 silent=%4")
                           .arg(volumeId)
                           .arg(backupPath)
                           .arg(noBusyPause)
                           .arg(silentIfNothing);
        if (failBackup)
            throw std::runtime_error("backup failed");
        co_return;
    }
    QCoro::Task<> applyPendingDeletions(qint64 volumeId) override
    {
        backupSteps << QStringLiteral("deletions %1").arg(volumeId);
        co_return;
    }
    void clearBackupProgress() override { backupSteps << QStringLiteral("clear"); }
    QCoro::Task<> importFromUsb(QString source) override
    {
        backupSteps << QStringLiteral("import %1").arg(source);
        co_return;
    }

    QObject object;
    QList<VolumeNotice> notices;
    // One list for all backup calls, so a test can compare their order as well as their number.
    QStringList backupSteps;
    bool failBackup = false;
    // The host never opens a catalogue itself; this stays null until it is set from outside.
    std::shared_ptr<CatalogueDatabase> database;
    bool mounted = true;
    int pinRefreshes = 0;
    int warningChecks = 0;
    QStringList countdowns;
    QList<qint64> reconciled;
    int thumbnailCatchUps = 0;
    std::shared_ptr<QPromise<void>> firstScan;
    int mapHides = 0;
    int mapShows = 0;
    int managerOpenings = 0;
    QString language = QStringLiteral("it");
};

// A volumes part whose watchers, disk offers and scans are recorded, not run.
class RecordingVolumesPart final : public VolumesPart {
public:
    using VolumesPart::VolumesPart;

    void startFileWatcher(QString folder, qint64 volumeId) override
    {
        // Throws before noting anything, so a failed start is absent from `watched`. The folder
        // must match exactly, for example a disk's root followed by "/Foto".
        if (failWatcherFor == folder)
            throw std::runtime_error("watcher failed");
        watched << QStringLiteral("%1 %2").arg(volumeId).arg(folder);
    }
    void startBackupVolumeWatcher(QString folder, qint64 volumeId) override
    {
        backupWatched << QStringLiteral("%1 %2").arg(volumeId).arg(folder);
    }
    // Notes the offer, then runs the base class's own, so its dialog still reaches the installed
    // presenter. The text is built first because the offer is moved away at the end; the hook sees
    // that text before the real offer begins.
    QCoro::Task<> showNewDriveDialog(NewDriveOffer offer) override
    {
        offers << QStringLiteral("new %1 %2 type=%3").arg(offer.root, offer.label).arg(offer.type);
        if (offerHook)
            offerHook(offers.last());
        return VolumesPart::showNewDriveDialog(std::move(offer));
    }
    QCoro::Task<> offerMacDisk(QString serial, qint64 totalBytes, qint64 freeBytes, qint64 type) override
    {
        offers << QStringLiteral("mac %1").arg(serial);
        return VolumesPart::offerMacDisk(std::move(serial), totalBytes, freeBytes, type);
    }
    QCoro::Task<> offerKnownDisk(Volume row, QString mountFolder) override
    {
        offers << QStringLiteral("known %1 %2").arg(row.label, mountFolder);
        return VolumesPart::offerKnownDisk(std::move(row), std::move(mountFolder));
    }
    // The base class's scan is not called, so no files are read. duringScan runs after the call is
    // noted and before the task ends, which lets a test change things in mid-scan.
    QCoro::Task<> scanVolume(qint64 volumeId, QString folder, ScanFlags flags) override
    {
        scans << QStringLiteral("%1 %2 force=%3 immediate=%4")
                     .arg(volumeId)
                     .arg(folder)
                     .arg(flags.force)
                     .arg(flags.immediate);
        if (duringScan)
            duringScan();
        co_return;
    }

    QStringList watched;
    QStringList backupWatched;
    QStringList offers;
    QStringList scans;
    QString failWatcherFor;
    std::function<void(const QString &)> offerHook;
    std::function<void()> duringScan;
};

// Answers the volume dialogs from a script, in order, and records each question.
class ScriptedVolumeDialogs final {
public:
    ScriptedVolumeDialogs()
    {
        // The presenter is shared by the whole program and keeps a pointer to this object, hence
        // the deleted copies and the reset in the destructor.
        setVolumeDialogPresenter([this](QObject *, VolumeDialog dialog) -> QCoro::Task<std::optional<QString>> {
            asked.push_back(dialog);
            std::optional<QString> answer;
            // Taken before whileOpen runs, so answers the hook adds serve later questions only.
            // With one scripted answer and two dialogs, the second gets no answer.
            if (!answers.isEmpty())
                answer = answers.takeFirst();
            if (whileOpen)
                whileOpen(dialog);
            co_return answer;
        });
    }
    ~ScriptedVolumeDialogs() { setVolumeDialogPresenter(nullptr); }
    ScriptedVolumeDialogs(const ScriptedVolumeDialogs &) = delete;
    ScriptedVolumeDialogs &operator=(const ScriptedVolumeDialogs &) = delete;

    QList<std::optional<QString>> answers;
    std::vector<VolumeDialog> asked;
    std::function<void(const VolumeDialog &)> whileOpen;
};

// Answers the drive offers from a script, in order, and records each dialog. With
// `holdOpen` a dialog without a scripted answer stays open until its offer closes it.
class ScriptedDriveOffers final {
public:
    ScriptedDriveOffers()
    {
        // The earlier presenter is kept and put back by the destructor, so nested objects must be
        // destroyed in reverse order.
        m_saved = setDriveOfferPresenter(
            [this](QObject *, DriveOfferDialog dialog) -> QCoro::Task<std::optional<DriveOfferAnswer>> {
                asked.push_back(dialog);
                // Runs before the answers are looked at, so the hook can still supply the answer
                // to this very dialog.
                if (whileOpen)
                    whileOpen(dialog);
                if (!answers.isEmpty())
                    co_return answers.takeFirst();
                // Without a closer nothing could end the wait below, so such a dialog closes at
                // once even with holdOpen.
                if (!holdOpen || !dialog.closer)
                    co_return std::nullopt;
                auto closed = std::make_shared<QPromise<void>>();
                closed->start();
                // Must be in place before the wait, as it is the way out of it. The closing
                // function shares ownership of the promise, which therefore lives as long as
                // either side needs it.
                dialog.closer->close = [closed] { closed->finish(); };
                ++openCount;
                QFuture<void> future = closed->future();
                co_await future;
                // Reached only after the wait resumes, through this object; a held dialog must be
                // closed before the object is destroyed.
                --openCount;
                co_return std::nullopt;
            });
    }
    ~ScriptedDriveOffers() { setDriveOfferPresenter(std::move(m_saved)); }
    ScriptedDriveOffers(const ScriptedDriveOffers &) = delete;
    ScriptedDriveOffers &operator=(const ScriptedDriveOffers &) = delete;

    QList<std::optional<DriveOfferAnswer>> answers;
    std::vector<DriveOfferDialog> asked;
    std::function<void(const DriveOfferDialog &)> whileOpen;
    bool holdOpen = false;
    int openCount = 0;

private:
    DriveOfferPresenter m_saved;
};

// Disks mounted under a fixture mount base inside the temporary home, a real catalogue
// and a manual clock; ticks of the 10-s check run from the clock as in the program.
class DriveWatchTest : public SystemDiskTest<DriveWatchHost> {
protected:
    void TearDown() override
    {
        // The timer stops first, so that finish() cannot start new checks while it waits for the
        // old ones.
        watch.stop();
        finish(); // no step is left running on the catalogue
        settle();
        SystemDiskTest::TearDown();
    }

    // Lets zero-delay steps and event-loop work (the catalogue worker's answers, the
    // offer queue) run, without moving time.
    void settle()
    {
        // One step can queue the next: a due timer asks the catalogue, and its answer may set
        // another timer. Hence several rounds, each giving events up to 2 ms, about 40 ms in all;
        // it is a bound, not a proof that nothing is left.
        for (int i = 0; i < 20; ++i) {
            clock.runDue();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
    }
    // Runs every started task to its end (real time bounded), then settles.
    void finish()
    {
        // The condition itself moves the work on by running due steps. With no tasks it holds at
        // once, and a task that ended in an exception counts as ready too, since nothing here
        // awaits it.
        EXPECT_TRUE(spinUntil([this] {
            clock.runDue();
            return std::all_of(tasks.begin(), tasks.end(), [](const QCoro::Task<> &task) { return task.isReady(); });
        }));
        settle();
    }
    // Time moves on; the 10-s checks that fall due run to their end.
    void advance(qint64 ms)
    {
        clock.advance(ms);
        finish();
    }
    // Must equal the period given in startTicks(), or a tick would no longer bring one check due.
    void tick() { advance(10'000); }

    // A disk under the fixture base, its folder present; answers its root.
    QString plug(const QString &name, const QString &device, const QString &uuid, bool removable = false,
        qint64 totalBytes = 500'000)
    {
        // The same name gives the same root, so a test can unplug a disk and plug it in again;
        // mkpath accepts a folder that already exists.
        const QString root = base(name);
        QDir().mkpath(root);
        // Half the space is reported free, 250'000 of the default 500'000. A uuid such as
        // "aaaa-1111" is matched by tests as the serial "AAAA1111".
        disks.mount(root, device,
            platform::BlockFacts{
                name, uuid, QString(), removable ? QStringLiteral("usb") : QStringLiteral("sata"), false, removable},
            platform::SpaceFacts{totalBytes, totalBytes / 2});
        return root;
    }

    // Here scan_from and root_path are separate: "/Foto" is looked for below the disk's root. The
    // bound values follow the column order, not the parameter order.
    qint64 addVolume(const QString &label, const QString &serial, const QString &scanFrom, int type = 0,
        bool backup = false, bool ignored = false, const QString &rootPath = QStringLiteral("/"))
    {
        runTask(executeSql(*host.database,
            QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, ignored, is_backup) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {label, type, rootPath, serial, scanFrom, ignored, backup}));
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*host.database, QStringLiteral("SELECT MAX(id) AS id FROM volumes")))),
            QStringLiteral("id"));
    }

    QStringList rows(const QString &sql) { return joinedRows(*host.database, sql); }

    // The drive set-up at start, then the 10-s check from the clock.
    void startWatch()
    {
        // The set-up ends before the timer starts, so the first check compares against the drives
        // already found. Tests that need a check during the set-up call startTicks() on its own.
        runWithClock(part.initialiseDrives(), clock);
        startTicks();
    }
    void startTicks()
    {
        // A check is started even if an earlier one is still waiting; keeping its task lets
        // finish() wait for both.
        watch.startPeriodic(10'000, [this] { tasks.push_back(part.checkForNewDrives()); });
    }

    FixtureMountBase base{home.path() + QStringLiteral("/mnt/")};
    // Declared before the timer and the tasks, so it is destroyed after them and outlives the
    // checks that use it.
    RecordingVolumesPart part{host};
    Timer watch;
    std::vector<QCoro::Task<>> tasks;
};

} // namespace corvanta::testing
