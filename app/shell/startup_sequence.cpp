// The start-up sequence: every subsystem brought up once, in a fixed order.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "catalogue/settings_keys.h"
#include "core/build_info.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/platform_paths.h"
#include "shell/home_controller.h"
#include "shell/system_open.h"

namespace corvanta {
namespace {

const QString kEulaFlag = QStringLiteral("eula_accepted.flag");
const QString kFdaSettingsAddress
    = QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");

constexpr LateStatement kLateTables[]
    = {LateStatement::PendingDeletions, LateStatement::VanishedFileHashes, LateStatement::TrashLog};

// Must be called from inside a catch block; elsewhere there is no current exception to describe.
void logCurrentError()
{
    LogService::logUncaughtError(describeException(std::current_exception()), currentStackTrace());
}

// Runs the steps one after the other; the first failure is logged and skips the
// rest of the group (they run again at the next start). Answers whether all ran.
QCoro::Task<bool> runMigrationGroup(QList<MigrationStep> steps)
{
    // The list was taken by value, so it lives in this coroutine, and the functions in it stay
    // alive while a step is suspended.
    for (const MigrationStep &step : steps) {
        try {
            co_await step.run();
        } catch (...) {
            logCurrentError();
            co_return false;
        }
    }
    co_return true;
}

} // namespace

// Runs one step and turns an exception into a log entry and false. The sequence ignores the
// answer, so one failing step does not keep the next from running. The callable is taken by value
// so that its captures last until the step has finished.
template<typename F>
QCoro::Task<bool> HomeController::guardedStep(F step)
{
    try {
        co_await step();
        co_return true;
    } catch (...) {
        logCurrentError();
        co_return false;
    }
}

QString HomeController::elapsedLine(const QString &what) const
{
    // Milliseconds since m_stopwatchStart, which runSequenceBody() sets first; a line built before
    // that would show a meaningless number.
    return QStringLiteral("[STARTUP] %1ms \u2014 %2").arg(clock().monotonicMs() - m_stopwatchStart).arg(what);
}

// Marks the sequence as done on every path, also after an error or an unopenable catalogue, so
// nobody waits for it forever. Completion therefore does not mean that the start-up succeeded.
QCoro::Task<> HomeController::runStartupSequence()
{
    try {
        co_await runSequenceBody();
    } catch (...) {
        logCurrentError();
    }
    m_sequenceDone.complete();
}

// Brings up the catalogue, the map, the phone listeners and the background work in that order.
// Steps that later ones depend on are awaited; those passed to startWork() run alongside. Just a
// failure to open the catalogue ends the sequence early; most other steps log their error and let
// it go on.
QCoro::Task<> HomeController::runSequenceBody()
{
    m_stopwatchStart = clock().monotonicMs();
    log(QStringLiteral("[VERSIONE] Corvanta PC ") + QLatin1String(kBuildLabel));

    // Started before the catalogue is opened, so a catalogue that cannot be opened does not
    // prevent it.
    startWork(setUpTray());

    log(elapsedLine(QStringLiteral("Database...")));
    // The flag files and the catalogue live in the support folder from the start.
    m_dataDir = co_await appSupportDir();
    try {
        co_await catalogue().open();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        const QString reason = describeException(failure);
        log(QStringLiteral("[STARTUP] catalogo non apribile: ") + reason);
        // The path is empty when the failure came before the file was named; the dialog then shows
        // the reason alone.
        const QString path = catalogue().filePath();
        const QString text = path.isEmpty() ? reason : reason + QStringLiteral("\n\n") + path;
        if (m_mounted && m_prompts) {
            // Nothing can be kept without writing: the program ends with the dialog.
            if (catalogue().isUnwritable(failure))
                m_prompts->showStartupError(text, [this] { runDetached(quitApp()); });
            else
                m_prompts->showStartupError(text);
        }
        // Nothing below runs without a catalogue, and finishStartup() is not reached, so
        // m_startupComplete is not set.
        co_return;
    }

    co_await guardedStep([this] { return safety().loadMirrorSettings(); });
    co_await guardedStep([this] { return catalogue().restoreUiLocale(); });
    // These tables are created before the recovery and the trash notice further down.
    for (LateStatement table : kLateTables)
        co_await guardedStep([this, table] { return catalogue().runLateStatement(table); });
    // The first fill of the index can take a while on a large catalogue; searches read
    // the tables directly until it is ready, so the start-up does not wait for it.
    startWork(search().setUpSearchIndex());
    // Before anything reads the copies: a delete or repair cut short by a stop is settled.
    co_await guardedStep([this] { return safety().recoverUnfinishedRemovals(); });
    co_await guardedStep([this] { return safety().refreshTrashNotice(); });
    co_await guardedStep([this] { return catalogue().runLateStatement(LateStatement::BackupOrphanLog); });
    co_await guardedStep([this] { return safety().refreshOrphanNotice(); });
    // Has its own catch instead of guardedStep(), which would write the expected failure to the
    // log at every start.
    try {
        // Once the column exists this fails at every start; that says nothing.
        co_await catalogue().runLateStatement(LateStatement::OrphanBackupOnly);
    } catch (...) {
    }
    co_await guardedStep([this] { return catalogue().deleteLocalSetting(settingsKey::prefShowMapPc); });
    // Awaited, so the first group has ended before the map is started. A failure inside it is
    // logged and does not stop the start-up.
    co_await runMigrationGroup(catalogue().firstMigrationGroup());

    co_await sleepFor(0);
    log(elapsedLine(QStringLiteral("Mappa...")));
    startWork(map().initMapView());
    if (m_mounted)
        map().markMapInitialized();

    co_await sleepFor(0);
    log(elapsedLine(QStringLiteral("TLS/Server...")));
    // The program stays usable without the listeners, so neither kind of failure ends the
    // sequence; a port in use just gets a clearer line in the log.
    try {
        co_await phone().startListeners();
    } catch (const ListenerBindError &error) {
        // This copy holds the single-copy lock, so another program has the port.
        log(QStringLiteral("[STARTUP] porta server già in uso da un altro programma: ")
            + QString::fromUtf8(error.what()));
    } catch (...) {
        logCurrentError();
    }

    // Awaited: the disk access question, the remaining migrations and the delayed tasks all come
    // after the user's answer.
    co_await guardedStep([this] { return askEndUserAgreement(); });
    co_await guardedStep([this] { return checkFullDiskAccess(); });

    co_await sleepFor(0);
    log(elapsedLine(QStringLiteral("Watcher...")));
    startWork(phone().removeOrphanTransferFiles());
    startWork(safety().reconcileCopies());
    // A list of one, so that this step gets the same logging and containment of errors as the
    // larger groups.
    QList<MigrationStep> secondGroup;
    secondGroup.append(catalogue().stripDriveLetters());
    co_await runMigrationGroup(secondGroup);
    // Not awaited: the start-up is declared ready while the chain may still be running.
    startWork(runMigrationChain());

    scheduleDelayedTasks();

    log(elapsedLine(QStringLiteral("PRONTO")));
    // The hints stop changing before the start-up is marked complete.
    m_startupHintTimer.stop();
    if (m_mounted)
        finishStartup();
}

// Reached through the failure handler that StartupCatalogue::open() sets on the connection. It
// passes no closing action, so the dialog does not end the program as it does for an unwritable
// catalogue at start.
void HomeController::onCatalogueDamaged(const QString &path, const QString &reason)
{
    if (m_mounted && m_prompts)
        m_prompts->showStartupError(reason + QStringLiteral("\n\n") + path);
}

QCoro::Task<> HomeController::runMigrationChain()
{
    // The answer is ignored on purpose of the order alone: drive detection begins once the chain
    // has ended, whether it succeeded or not.
    co_await runMigrationGroup(catalogue().migrationChain());
    // The drive watch is no migration: a failed link must not leave the run
    // without drive detection.
    if (m_mounted)
        co_await startDriveWatch();
}

// All delays count from this one call, as none of them is awaited. They spread the checks and
// offers over the first 20 seconds instead of starting them together.
void HomeController::scheduleDelayedTasks()
{
    afterDelay(3'000, [this] { return reloadVolumeList(); });
    afterDelay(5'000, [this] { return safety().checkBackupWarnings(); });
    afterDelay(6'000, [this] { return volumes().readVideoLocations(); });
    afterDelay(8'000, [this] { return volumes().offerCloudFolders(); });
    afterDelay(9'000, [this] { return volumes().offerDivergedFolders(); });
    afterDelay(12'000, [this] { return volumes().offerMediaFoldersScan(); });
    afterDelay(20'000, [this] { return checkForUpdate(false); });
    // 24 * 3600 * 1000 is 86,400,000 ms, one day between update checks.
    m_updateTimer.startPeriodic(24LL * 3600 * 1000, [this] {
        if (m_mounted)
            startWork(checkForUpdate(false));
    });
}

void HomeController::finishStartup()
{
    redraw([this] { m_startupComplete = true; });
}

QCoro::Task<> HomeController::askEndUserAgreement()
{
    const QString flag = m_dataDir + QLatin1Char('/') + kEulaFlag;
    // The mere existence of the file counts as acceptance here; its content is not read.
    if (QFileInfo::exists(flag) || !m_mounted)
        co_return;
    const bool accepted = co_await dialogs().endUserAgreement();
    // Without acceptance no flag is written, so the question comes back at the next start.
    if (!accepted || !m_mounted)
        co_return;
    QDir().mkpath(QFileInfo(flag).absolutePath());
    QFile file(flag);
    // The exception ends up in the guardedStep() around this call: it is logged, the start-up goes
    // on, and the agreement is asked for again next time.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + flag.toStdString() + ": " + file.errorString().toStdString());
    file.write(clock().localNow().toString(Qt::ISODateWithMs).toUtf8());
}

// Finds out about the access by trying to open a protected file for reading. The first candidate
// that exists decides, and the second is not tried after it. With neither present, or on another
// system, the answer is true.
bool HomeController::probeFullDiskAccess()
{
#if defined(Q_OS_MACOS)
    const QStringList candidates = {
        QStringLiteral("/Library/Application Support/com.apple.TCC/TCC.db"),
        platform::homeDirectory() + QStringLiteral("/Library/Safari/Bookmarks.plist"),
    };
    for (const QString &candidate : candidates) {
        if (!QFileInfo::exists(candidate))
            continue;
        QFile file(candidate);
        const bool readable = file.open(QIODevice::ReadOnly);
        file.close();
        return readable;
    }
#endif
    // No protected place to probe here: access counts as given.
    return true;
}

// Asks for full disk access once, and once more each time a granted access has been lost. Example:
// with fdaGranted "1" and no access now, the value becomes "0" and the question is shown; at the
// next start "0" together with fdaPromptShown "1" returns early. Getting the access back stores
// "1" again, which arms the question for another loss.
QCoro::Task<> HomeController::checkFullDiskAccess()
{
    const bool granted = probeFullDiskAccess();
    log(QStringLiteral("[FDA] Accesso completo al disco: ")
        + (granted ? QStringLiteral("true") : QStringLiteral("false")));
    if (granted) {
        co_await catalogue().setLocalSetting(settingsKey::fdaGranted, QStringLiteral("1"));
        co_return;
    }
    const auto isTrue = [](const std::optional<QString> &v) {
        return v && (*v == QLatin1String("1") || *v == QLatin1String("true"));
    };
    const bool hadAccess = isTrue(co_await catalogue().getLocalSetting(settingsKey::fdaGranted));
    if (hadAccess) {
        co_await catalogue().setLocalSetting(settingsKey::fdaGranted, QStringLiteral("0"));
    } else if (isTrue(co_await catalogue().getLocalSetting(settingsKey::fdaPromptShown))) {
        co_return;
    }
    // Stored before the question is shown, so a dialog closed without an answer, or a start
    // without prompts, also counts as asked.
    co_await catalogue().setLocalSetting(settingsKey::fdaPromptShown, QStringLiteral("1"));
    if (!m_mounted || !m_prompts)
        co_return;
    const std::optional<bool> answer = co_await m_prompts->askFullDiskAccess();
    // No answer is treated like a refusal: the system settings open after a clear yes.
    if (answer.value_or(false))
        co_await openWithSystem(kFdaSettingsAddress);
}

QCoro::Task<> HomeController::startDriveWatch()
{
    startWork(volumes().relabelHomeFolderVolumes());
    // The start-up scan polls drivesInitialised() for up to 60 s, and this watch starts after the
    // migration chain, so a long chain uses up part of that time.
    m_initialiseDrivesTimer.startSingleShot(2'000, [this] {
        if (m_mounted)
            startWork(volumes().initialiseDrives());
    });
    m_driveCheckTimer.startPeriodic(10'000, [this] { startWork(volumes().checkForNewDrives()); });
    co_return;
}

} // namespace corvanta
