/*
 * Runs the location browser's tests against a real catalogue while disks, notices and dialogs are
 * answered from the fixture's members. SetUp hands part factories to the controller, starts it,
 * attaches the database and installs global presenters; these parts and presenters refer back to
 * the fixture and write into its lists. A test sets the answers and hooks, fills tables with exec,
 * runs actions through drive or waitFor and compares the lists. TearDown removes the presenters
 * while the fixture they captured still exists.
 */
#pragma once

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "dialogs/scan_countdown.h"
#include "kit/clock_drive.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "shell/browser_actions.h"
#include "shell/home_fixture.h"
#include "shell/location_browser.h"
#include "shell/volume_actions.h"
#include "volumes/new_disk_dialogs.h"

namespace corvanta::testing {

// Scans recorded with their flags; the drives are the test's (no disk is looked at).
class BrowserVolumes final : public FlagVolumes {
public:
    using FlagVolumes::FlagVolumes;
    // Marks the drives as initialised without reading a disk, so the mounted volumes are those the
    // test mounts itself.
    QCoro::Task<> initialiseDrives() override
    {
        markDrivesInitialised();
        co_return;
    }
    QCoro::Task<> checkForNewDrives() override { co_return; }
    QCoro::Task<> quickRefresh() override { co_return; }
    QCoro::Task<> periodicRescan() override { co_return; }
    QCoro::Task<> relabelHomeFolderVolumes() override { co_return; }
    QCoro::Task<> offerCloudFolders() override { co_return; }
    QCoro::Task<> offerDivergedFolders() override { co_return; }
    QCoro::Task<> offerMediaFoldersScan() override { co_return; }
    QCoro::Task<> readVideoLocations() override { co_return; }
};

// Pending deletions and backups recorded; a backup can fail.
class RecordingBrowserSafety final : public SafetyPart {
public:
    // The list and the flag are held by reference: a test may set the flag after SetUp, and both
    // must outlive this part.
    RecordingBrowserSafety(SafetyHost &host, QStringList &calls, bool &failBackup)
        : SafetyPart(host)
        , m_calls(calls)
        , m_failBackup(failBackup)
    { }
    QCoro::Task<> applyPendingDeletions(qint64 volumeId) override
    {
        m_calls << QStringLiteral("applyPendingDeletions %1").arg(volumeId);
        co_return;
    }
    // The call is recorded before the failure, so it is in the list even when the backup throws.
    // Volume 1, path /b and a true noBusyPause give "backupToVolume 1 /b 1". The running flag is
    // raised and not lowered here on either way out.
    QCoro::Task<> backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool, bool) override
    {
        m_calls << QStringLiteral("backupToVolume %1 %2 %3").arg(volumeId).arg(backupPath).arg(int(noBusyPause));
        setBackupRunning(true);
        if (m_failBackup)
            throw std::runtime_error("disk full");
        co_return;
    }
    QCoro::Task<> checkBackupWarnings() override { co_return; }

private:
    QStringList &m_calls;
    bool &m_failBackup;
};

// A started controller over a real catalogue file, recording map, safety, notices
// and dialogs; the volume roots are the test's.
class BrowserTest : public HomeScreenTest {
protected:
    // The factories must be in place before make, which builds the controller from them; the
    // catalogue is attached after start.
    void SetUp() override
    {
        HomeScreenTest::SetUp();
        HomeParts parts;
        parts.volumes = [this](VolumesHost &h) { return std::make_unique<BrowserVolumes>(h, volumesState, scanFlags); };
        parts.map = [this](MapHost &h) { return std::make_unique<ScriptRecordingMap>(h, scripts); };
        parts.safety
            = [this](SafetyHost &h) { return std::make_unique<RecordingBrowserSafety>(h, safetyCalls, failBackup); };
        HomeController &c = make(std::move(parts));
        c.start();
        commands = std::make_shared<RecordingCommands>(c);
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        // A call without content shows no text, so it is left out of the list.
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices << notice->text;
        });
        // The hook runs before the answer is read, so it can still change countdownAnswer or act
        // while the countdown is open.
        setScanCountdownPresenter([this](QObject *) -> QCoro::Task<std::optional<bool>> {
            ++countdownsShown;
            if (duringCountdown)
                duringCountdown();
            co_return countdownAnswer;
        });
        // A connected disk "Foto" is recorded as "Foto connected " and its size text. The second
        // presenter records "info" and answers false.
        setNewDiskDialogPresenters(
            [this](QObject *, NewDiskPrompt prompt) -> QCoro::Task<std::optional<NewDiskAnswer>> {
                prompts << prompt.label + (prompt.connected ? QStringLiteral(" connected ") : QStringLiteral(" away "))
                        + prompt.sizeText;
                if (duringPrompt)
                    duringPrompt();
                co_return promptAnswer;
            },
            [this](QObject *) -> QCoro::Task<bool> {
                prompts << QStringLiteral("info");
                co_return false;
            });
    }
    // The presenters capture this fixture and would outlive it, so they go first; the database is
    // closed before the base class tears down its own state.
    void TearDown() override
    {
        setNoticePresenter({});
        setScanCountdownPresenter({});
        setNewDiskDialogPresenters({}, {});
        if (db)
            runTask(closeCatalogueDatabase(*db));
        HomeScreenTest::TearDown();
    }

    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    HomeController &home() { return *controller; }

    // Runs a task to its end, the manual clock moving only while the task waits.
    template<typename T>
    void drive(QCoro::Task<T> task)
    {
        driveWhenIdle(clock, std::move(task), kDrivenTaskLimitMs);
    }

    // Waits for detached work (real time for the catalogue, no clock movement).
    template<typename Pred>
    void waitFor(Pred pred)
    {
        // A fatal assertion leaves waitFor alone: on a timeout the calling test runs on with the
        // failure recorded.
        ASSERT_TRUE(spinUntil(pred));
    }

    // Builds a row by hand, so a scan can be asked for without the browser having listed that
    // volume.
    static BrowserEntry volumeRow(
        qint64 id, const QString &label, const QString &scanFrom = QStringLiteral("/"), bool isBackup = false)
    {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Volume;
        e.id = id;
        e.label = label;
        e.scanFrom = scanFrom;
        e.rootPath = QStringLiteral("/");
        e.relPath = QString();
        e.isBackup = isBackup;
        return e;
    }

    // The label wins over the name, and a row with neither shows as "?", which keeps the row count
    // right.
    QStringList labels() const
    {
        QStringList out;
        for (const BrowserEntry &e : controller->browserEntries())
            out << (e.label ? *e.label : e.name.value_or(QStringLiteral("?")));
        return out;
    }
    // The first match by label or name is returned. An unknown label throws, so a mistyped name
    // ends the test instead of opening another row.
    const BrowserEntry &entryNamed(const QString &label) const
    {
        for (const BrowserEntry &e : controller->browserEntries()) {
            if (e.label == label || e.name == label)
                return e;
        }
        throw std::runtime_error("no such row");
    }

    FixtureMountBase mountBase;
    std::shared_ptr<CatalogueDatabase> db;
    QStringList scripts;
    QStringList safetyCalls;
    bool failBackup = false;
    QStringList notices;
    QStringList prompts;
    // Left without a value, the prompt returns no answer.
    std::optional<NewDiskAnswer> promptAnswer;
    std::function<void()> duringPrompt;
    int countdownsShown = 0;
    std::optional<bool> countdownAnswer;
    std::function<void()> duringCountdown;
};

} // namespace corvanta::testing
