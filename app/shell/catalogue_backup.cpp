/*
 * Exports the catalogue to a ZIP under the user's password, and replaces it from such a ZIP. An
 * export copies the open database to a scratch file, which a worker thread packs. An import
 * unpacks and rebuilds on a worker first; then it takes the backup lock and the scan slot, closes
 * the open catalogue, renames the rebuilt file over it and reopens. ImportRun carries the files,
 * lock, slot and flags through these steps, so that importDatabase() can tell after an error
 * whether the catalogue must be reopened.
 */
#include "shell/catalogue_backup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_backup.h"
#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "core/zip_archive.h"
#include "platform/clock.h"
#include "platform/desktop_services.h"
#include "platform/free_space.h"
#include "search/zip_password.h"
#include "shell/file_actions.h"
#include "shell/home_controller.h"
#include "texts/localization_scope.h"
#include "volumes/drive_setup.h"
#include "volumes/scan_checkpoint.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"

namespace corvanta {
namespace {

// Two prefixes, so that clearing the leftovers of one operation does not delete the scratch files
// of the other.
const QString kSnapshotPrefix = QStringLiteral(".corvanta_snapshot_");
const QString kImportPrefix = QStringLiteral(".corvanta_import_");
constexpr qint64 kNoticeMs = 4'000;
constexpr qint64 kCopyChunk = 1024 * 1024;

CatalogueBackupDialogs &dialogs()
{
    static CatalogueBackupDialogs instance;
    return instance;
}

// Empty means the normal cap, kCatalogueEntryCap, applies.
std::optional<qint64> &entryCapOverride()
{
    static std::optional<qint64> cap;
    return cap;
}

std::function<void(const QString &)> &beforeSwapHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

std::function<void(const QString &)> &afterSwapHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

std::runtime_error failure(const QString &message)
{
    return std::runtime_error(message.toStdString());
}

// Used before the user interface is touched. Where the controller's data is enough, the steps test
// the pointer alone.
bool homeExists(const QPointer<HomeController> &home)
{
    return home && home->mounted();
}

// The strings are taken by value because the coroutine keeps them across its wait. Without a
// controller or a message handler it ends silently.
QCoro::Task<> showMessage(QPointer<HomeController> home, QString title, QString text)
{
    if (!homeExists(home) || !dialogs().message)
        co_return;
    // Copied, so that replacing the dialogs during the wait does not destroy the running function.
    auto show = dialogs().message;
    QCoro::Task<> shown = show(home->uiContext(), std::move(title), std::move(text));
    co_await std::move(shown);
}

// Scratch files of an earlier run that ended without cleaning up (a crash, a kill).
void removeLeftovers(const QString &folder, const QString &prefix)
{
    const QDir dir(folder);
    // The prefixes begin with a dot, and QDir leaves such files out unless Hidden is given.
    const QStringList names = dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        QFile::remove(dir.filePath(name));
}

// A hidden file of the user's own (0600) in the support folder, removed when dropped.
std::unique_ptr<QTemporaryFile> scratchFile(const QString &folder, const QString &prefix)
{
    // Made in the catalogue's own folder, which lets swapInto() rename the file within one file
    // system.
    auto file = std::make_unique<QTemporaryFile>(QDir(folder).filePath(prefix + QStringLiteral("XXXXXX")));
    if (!file->open())
        throw failure(file->errorString());
    // Closing keeps the file and its name, so others can open it by path; it is deleted with the
    // QTemporaryFile object.
    file->close();
    return file;
}

} // namespace

// Runs on a worker thread, so errors come back as text instead of exceptions; an empty string
// means success.
QString writeCatalogueArchive(const QString &snapshotPath, const QString &archivePath, const QString &password)
{
    try {
        QFile in(snapshotPath);
        if (!in.open(QIODevice::ReadOnly))
            return in.errorString();
        // QSaveFile writes beside the target and replaces it only in commit(). A return before
        // that leaves an earlier archive of the same name as it was.
        QSaveFile out(archivePath);
        if (!out.open(QIODevice::WriteOnly))
            return out.errorString();
        ZipEntryWriter writer(out, QString::fromLatin1(kCatalogueEntryName), in.size(), password);
        QByteArray buffer(int(kCopyChunk), Qt::Uninitialized);
        for (;;) {
            // Negative is a read error, 0 the end of the file. Mixing them up would commit a
            // shortened archive as complete.
            const qint64 n = in.read(buffer.data(), buffer.size());
            if (n < 0)
                return in.errorString();
            if (n == 0)
                break;
            writer.write(buffer.constData(), n);
        }
        // Has to come before commit(), so that the entry is complete when the file takes its final
        // name.
        writer.finish();
        if (!out.commit())
            return out.errorString();
        return {};
    } catch (...) {
        return describeException(std::current_exception());
    }
}

// Works on the two scratch files alone, in two stages: unpack the entry into entryPath, then
// rebuild it into target. The catalogue in use is not touched, and errors come back as an outcome
// with a kind.
CatalogueImportOutcome readAndProveCatalogue(const QString &archivePath, const QString &password,
    const QString &entryPath, const QString &target, CatalogueImportLimits limits)
{
    const auto failed = [](CatalogueImportFailure kind, const QString &error) {
        return CatalogueImportOutcome{kind, error, {}};
    };
    try {
        {
            // The enclosing block closes this file before rebuildImportedCatalogue() reads it by
            // path.
            QFile out(entryPath);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return failed(CatalogueImportFailure::WriteFailed, out.errorString());
            CatalogueEntrySink sink(out, limits.sizeCap, limits.spaceBytes);
            bool found = false;
            try {
                // The sink bounds the entry by its own header, itself within the cap.
                found = readZipEntry(archivePath, QString::fromLatin1(kCatalogueEntryName), password, sink,
                    std::numeric_limits<qint64>::max());
            } catch (const ZipError &error) {
                // Asked first: when the sink has refused the data, its own kind and message say
                // more than the ZIP error that ended the reading.
                if (sink.refusal())
                    return failed(sink.refusal()->kind(), sink.refusal()->message());
                if (error.reason() == ZipError::Reason::TooLarge)
                    return failed(CatalogueImportFailure::TooLarge, error.message());
                if (error.reason() == ZipError::Reason::Output)
                    return failed(CatalogueImportFailure::WriteFailed, error.message());
                return failed(CatalogueImportFailure::ArchiveUnreadable, error.message());
            }
            if (!found)
                return failed(
                    CatalogueImportFailure::EntryMissing, QStringLiteral("File corvanta.db non trovato nel backup"));
            // A last check once the data has ended; on false the refusal is set, and the return
            // relies on that.
            if (!sink.finish())
                return failed(sink.refusal()->kind(), sink.refusal()->message());
            // Buffered bytes may fail to reach the disk only now. Unchecked, the rebuild would
            // start from a shortened file.
            if (!out.flush())
                return failed(CatalogueImportFailure::WriteFailed, out.errorString());
        }
        CatalogueImportOutcome outcome;
        outcome.report = rebuildImportedCatalogue(entryPath, target);
        return outcome;
    } catch (const CatalogueImportError &error) {
        return failed(error.kind(), error.message());
    } catch (...) {
        return failed(CatalogueImportFailure::WriteFailed, describeException(std::current_exception()));
    }
}

namespace {

CatalogueImportLimits importLimits(const QString &folder)
{
    CatalogueImportLimits limits;
    limits.sizeCap = entryCapOverride().value_or(kCatalogueEntryCap);
    const std::optional<qint64> free = freeSpaceOf(folder);
    // Unknown free space: the write itself will tell.
    limits.spaceBytes = free ? std::max<qint64>(0, *free - kImportFreeReserve) : 2 * limits.sizeCap;
    return limits;
}

bool backupBusy(HomeController &home)
{
    // Covers both a backup that is running and one that merely holds or awaits the lock.
    return home.safety().backupRunning() || home.safety().backupRunLock().busy();
}

void showBackupInProgress(HomeController &home)
{
    home.showNotice(currentTexts().backupInProgressText(), kNoticeMs);
}

// Steps after the password of the export; throws on any failure.
QCoro::Task<> exportSteps(QPointer<HomeController> home, QString password)
{
    QCoro::Task<QString> supportDir = appSupportDir();
    const QString folder = co_await std::move(supportDir);
    const QString dbPath = QDir(folder).filePath(QString::fromLatin1(CatalogueDatabase::fileName));
    if (!QFileInfo::exists(dbPath))
        throw failure(QStringLiteral("File DB non trovato: %1").arg(dbPath));
    if (!home || !home->catalogueDatabase())
        throw failure(QStringLiteral("catalogo non aperto"));
    // Shares ownership, so the database object outlives the waits below even if the controller
    // lets go of it.
    const std::shared_ptr<CatalogueDatabase> database = home->catalogueDatabase();

    removeLeftovers(folder, kSnapshotPrefix);
    // Lives until the coroutine ends, so the snapshot is deleted after success and after a throw
    // alike.
    const std::unique_ptr<QTemporaryFile> snapshot = scratchFile(folder, kSnapshotPrefix);
    const QString snapshotPath = snapshot->fileName();
    // The archive is packed from a copy, so writes to the open catalogue do not change the file
    // while the worker reads it.
    QCoro::Task<> copying = snapshotCatalogue(*database, snapshotPath);
    co_await std::move(copying);

    // The name is exact to the minute: a second export within the same minute replaces the first
    // archive.
    const QString name
        = QStringLiteral("corvanta_db_%1.zip").arg(clock().localNow().toString(QStringLiteral("yyyyMMdd_HHmm")));
    const QString archivePath = QDir(folder).filePath(name);
    // QtConcurrent copies the arguments, so the worker does not depend on this coroutine's
    // strings.
    QFuture<QString> writing = QtConcurrent::run(writeCatalogueArchive, snapshotPath, archivePath, password);
    const QString error = co_await writing;
    if (!error.isEmpty())
        throw failure(error);

    QCoro::Task<> done
        = showMessage(home, currentTexts().databaseExportedText(), currentTexts().backupSavedToText(archivePath));
    co_await std::move(done);
}

// Holds what an import keeps between its steps, so every way out lets go of it.
struct ImportRun {
    QPointer<HomeController> home;
    // The archive's entry as it came, then the catalogue rebuilt from its rows.
    std::unique_ptr<QTemporaryFile> entry;
    // Becomes the catalogue itself once swapInto() has renamed it.
    std::unique_ptr<QTemporaryFile> scratch;
    std::unique_ptr<ScanRunClaim> scanSlot;
    std::optional<BackupRunLock::Guard> backupLock;
    std::unique_ptr<CatalogueProgress> progress;
    // Read together after an error: closed without replaced means the controller still has a
    // closed catalogue and needs a new one.
    bool closed = false;
    bool replaced = false;
    // Why the archive was refused, for the screen to word.
    std::optional<CatalogueImportFailure> failure;

    // May be called again: after the first call the pointer is empty. Both the normal ends and the
    // destructor use it.
    void endProgress()
    {
        if (progress)
            progress->close();
        progress.reset();
    }

    // With the controller alive, the members release the lock and the slot by their own
    // destructors. Otherwise those destructors must not act on what went with it.
    ~ImportRun()
    {
        endProgress();
        if (home)
            return;
        // The controller went with the slot and the lock: nothing is left to release.
        if (scanSlot)
            scanSlot->abandon();
        // Moved into an object that is deliberately not deleted, so the guard's destructor does
        // not run against a lock that is gone.
        if (backupLock)
            new BackupRunLock::Guard(std::move(*backupLock));
    }
};

// Takes the scan slot and the backup lock; false when a backup holds or awaits the lock.
QCoro::Task<bool> holdBack(QPointer<HomeController> home, ImportRun &run)
{
    if (!home || backupBusy(*home))
        co_return false;
    QCoro::Task<std::optional<BackupRunLock::Guard>> locking = home->safety().backupRunLock().acquire(std::nullopt);
    std::optional<BackupRunLock::Guard> guard = co_await std::move(locking);
    if (!guard)
        co_return false;
    // Stored in the run at once, so that each return below leaves the release to it.
    run.backupLock = std::move(guard);
    if (!home)
        co_return false;
    // The stop drops the scans already waiting; the import queues after it, and waits
    // as long as the running scan takes to see it.
    if (home->volumes().scanning())
        home->volumes().requestScanCancel();
    // A wait can end without a claim; the slot is then asked for again. The controller is tested
    // on every round, as it may go during a wait.
    for (;;) {
        if (!home)
            co_return false;
        QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(home->volumes().scanHost());
        ScanClaimWait wait = co_await std::move(claiming);
        if (wait) {
            run.scanSlot = std::move(wait.claim);
            co_return true;
        }
    }
}

// The catalogue file replaced by the proved one, in one rename; throws when it cannot be.
void swapInto(const QString &scratchPath, const QString &dbPath)
{
    // SQLite may apply a journal or WAL file found beside a database when it opens it. One left
    // from the old catalogue would then be applied to the new one, so the swap is refused.
    for (const char *suffix : {"-journal", "-wal"}) {
        const QString beside = dbPath + QLatin1String(suffix);
        if (QFileInfo::exists(beside))
            throw failure(QStringLiteral("Il catalogo ha un file %1 in sospeso: importazione annullata")
                              .arg(QFileInfo(beside).fileName()));
    }
    if (beforeSwapHook())
        beforeSwapHook()(dbPath);
    // On one file system rename() replaces the target in a single step: the name refers to the old
    // catalogue or to the new one, not to a partly written file.
    if (::rename(QFile::encodeName(scratchPath).constData(), QFile::encodeName(dbPath).constData()) != 0)
        throw failure(QString::fromLocal8Bit(std::strerror(errno)));
    // Syncing the folder makes the rename last through a power cut. The swap has already happened,
    // so a failure here is logged and not thrown.
    if (!syncPath(QFileInfo(dbPath).absolutePath()))
        log(QStringLiteral("[DB] fsync della cartella del catalogo non riuscito"));
}

// One step of the take-up that must not stop the others: its error is logged as the
// start-up logs its own.
template<typename F>
QCoro::Task<> guarded(F step)
{
    // The call stands inside the try as well, since a step may throw before it returns its task.
    try {
        QCoro::Task<> task = step();
        co_await std::move(task);
    } catch (...) {
        LogService::logUncaughtError(describeException(std::current_exception()), currentStackTrace());
    }
}

} // namespace

// Only puts new objects in place; the database is opened by takeUpCatalogue(), which has to
// follow. It serves both a successful import and the return to the old file after a failed one.
void reopenCatalogueAfterImport(HomeController &home)
{
    auto database = std::make_shared<CatalogueDatabase>();
    auto settings = std::make_shared<SettingsStore>(*database);
    QPointer<HomeController> controller(&home);
    // Set before the controller receives the database, so damage found on opening is reported. The
    // guarded pointer covers a connection that outlives the controller.
    database->connection()->setFailureHandler([controller](const QString &path, const QString &reason) {
        if (controller)
            controller->onCatalogueDamaged(path, reason);
    });
    // All in one turn of the event loop: no redraw in between sees the new catalogue
    // with the old volume ids.
    home.setCatalogue(std::move(database), std::move(settings));
    forgetVolumes(home.volumes());
    closeDetailPanel(home);
}

// Repeats the start-up work on the catalogue just set: open, complete the schema, load settings,
// then refresh the screen. A failure to open reaches the caller, while a failing step in the lists
// is logged and the next one runs.
QCoro::Task<> takeUpCatalogue(HomeController &homeRef)
{
    QPointer<HomeController> home(&homeRef);
    // The steps use this plain pointer. That holds because runSteps tests the guarded one before
    // it starts each of them.
    HomeController *h = &homeRef;
    using Step = std::function<QCoro::Task<>()>;
    // The coroutine reads its capture from this closure and its steps through a reference. Both
    // are named locals that stay alive until the task has been awaited.
    const auto runSteps = [home](const std::vector<Step> &steps) -> QCoro::Task<> {
        for (const Step &step : steps) {
            if (!home)
                co_return;
            QCoro::Task<> task = guarded(step);
            co_await std::move(task);
        }
    };

    QCoro::Task<> opening = homeRef.catalogue().open();
    co_await std::move(opening);
    const std::vector<Step> schema{
        [h] { return h->catalogue().runLateStatement(LateStatement::PendingDeletions); },
        [h] { return h->catalogue().runLateStatement(LateStatement::VanishedFileHashes); },
        [h] { return h->catalogue().runLateStatement(LateStatement::TrashLog); },
        [h] { return h->catalogue().runLateStatement(LateStatement::BackupOrphanLog); },
        [h] { return h->catalogue().runLateStatement(LateStatement::CopyDigests); },
    };
    QCoro::Task<> schemaDone = runSteps(schema);
    co_await std::move(schemaDone);
    if (!home)
        co_return;
    try {
        // Once the column exists this fails every time; that says nothing.
        QCoro::Task<> column = homeRef.catalogue().runLateStatement(LateStatement::OrphanBackupOnly);
        co_await std::move(column);
    } catch (...) {
    }
    const std::vector<Step> settings{
        // The set-up makes the index's tables and triggers anew; its fill runs on its own.
        [h] { return h->search().setUpSearchIndex(); },
        [h] { return h->safety().loadMirrorSettings(); },
        [h] { return h->catalogue().restoreUiLocale(); },
        [h]() -> QCoro::Task<> {
            // Held for the length of the attaching, which works on the database by reference.
            const std::shared_ptr<CatalogueDatabase> database = h->catalogueDatabase();
            if (!database)
                co_return;
            QCoro::Task<> attaching = attachDriveVolumes(*database, h->volumes());
            co_await std::move(attaching);
        },
    };
    QCoro::Task<> settingsDone = runSteps(settings);
    co_await std::move(settingsDone);
    if (!home)
        co_return;
    // Resume points name volume ids of the old catalogue.
    const QDir checkpoints(checkpointFolder());
    // Ids are given anew by the imported catalogue, so an old resume point could be taken for a
    // different volume's.
    for (const QString &name : checkpoints.entryList({QStringLiteral("corvanta_scan_*.ckpt")}, QDir::Files))
        QFile::remove(checkpoints.filePath(name));
    // Comes last, because these steps show what the earlier ones have opened and loaded.
    const std::vector<Step> screen{
        [h] { return h->reloadVolumeList(); },
        [h] { return h->safety().checkBackupWarnings(); },
        [h] { return h->safety().refreshTrashNotice(); },
        [h] { return h->safety().refreshOrphanNotice(); },
    };
    QCoro::Task<> screenDone = runSteps(screen);
    co_await std::move(screenDone);
}

namespace {

// Steps 4 onwards of the import; throws on any failure.
QCoro::Task<> importSteps(QPointer<HomeController> home, QString archivePath, QString password, ImportRun &run)
{
    QCoro::Task<QString> supportDir = appSupportDir();
    const QString folder = co_await std::move(supportDir);
    const QString dbPath = QDir(folder).filePath(QString::fromLatin1(CatalogueDatabase::fileName));
    removeLeftovers(folder, kImportPrefix);
    run.entry = scratchFile(folder, kImportPrefix);
    run.scratch = scratchFile(folder, kImportPrefix);
    const QString scratchPath = run.scratch->fileName();

    // The limits are worked out here, before the worker starts. Neither the lock nor the slot is
    // held yet, so scans and backups go on during the long part.
    QFuture<CatalogueImportOutcome> reading = QtConcurrent::run(
        readAndProveCatalogue, archivePath, password, run.entry->fileName(), scratchPath, importLimits(folder));
    const CatalogueImportOutcome outcome = co_await reading;
    // Deletes the unpacked entry now that the rebuilt file exists, giving its disk space back
    // early.
    run.entry.reset();
    if (outcome.failure) {
        // The exception carries only text, so the kind is kept in the run for importFailureText().
        run.failure = outcome.failure;
        throw failure(outcome.error);
    }
    const CatalogueImportReport report = outcome.report;
    // Rows that break the catalogue's constraints do not stop the import; they are logged here and
    // named again in the closing message.
    if (report.totalDropped() > 0)
        log(QStringLiteral("[DB] Importazione: righe escluse perché violano i vincoli del catalogo: %1")
                .arg(report.summary()));

    QCoro::Task<bool> holding = holdBack(home, run);
    const bool held = co_await std::move(holding);
    // Nothing has been closed at this point. Returning without a throw means importDatabase()
    // shows the notice alone and no error dialog.
    if (!held) {
        if (home)
            showBackupInProgress(*home);
        co_return;
    }

    forgetVolumes(home->volumes());
    const std::shared_ptr<CatalogueDatabase> old = home->catalogueDatabase();
    // Set before the wait, so that an error while closing also leads to a reopened catalogue.
    run.closed = true;
    if (old) {
        QCoro::Task<> closing = closeCatalogueDatabase(*old);
        co_await std::move(closing);
    }
    // Comes after the close: an open connection would go on using the replaced file.
    swapInto(scratchPath, dbPath);
    // The scratch file is the catalogue now, so the temporary object must give it up.
    run.scratch->setAutoRemove(false);
    if (afterSwapHook())
        afterSwapHook()(dbPath);

    // The new file is already in place; without a screen only the taking up is left out.
    if (!homeExists(home))
        co_return;
    reopenCatalogueAfterImport(*home);
    // Set before the taking up, so that an error there does not make importDatabase() reopen the
    // catalogue a second time.
    run.replaced = true;
    QCoro::Task<> takingUp = takeUpCatalogue(*home);
    co_await std::move(takingUp);
    if (!home)
        co_return;
    QCoro::Task<> pins = home->map()._refreshPinsFromDb();
    co_await std::move(pins);
    // Held until volumes and pins come from the new catalogue, so no scan or backup works with the
    // old ids in between.
    run.scanSlot.reset();
    run.backupLock.reset();

    // The progress display goes before the message, which waits for the user.
    run.endProgress();
    const AppLocalizations &t = currentTexts();
    QString text = t.databaseRestoredText();
    if (report.totalDropped() > 0)
        text += QStringLiteral("\n\nRighe non importate (vincoli del catalogo): %1").arg(report.summary());
    QCoro::Task<> done = showMessage(home, t.importCompletedText(), text);
    co_await std::move(done);
}

} // namespace

QString importFailureText(std::optional<CatalogueImportFailure> kind, const QString &error)
{
    // A full disk is the user's to fix; calling it a wrong password sends them the wrong way.
    if (kind == CatalogueImportFailure::NotEnoughSpace)
        return currentTexts().importNotEnoughSpaceText(error);
    return currentTexts().wrongPasswordOrCorruptedText(error);
}

// Without these handlers the chooser returns nothing, an import ends before it asks for a file,
// messages are skipped, and progress is simply not shown.
void setCatalogueBackupDialogs(CatalogueBackupDialogs backupDialogs)
{
    dialogs() = std::move(backupDialogs);
}

namespace catalogueBackupTesting {
void setEntryCap(std::optional<qint64> bytes)
{
    entryCapOverride() = bytes;
}
void setBeforeSwap(std::function<void(const QString &)> hook)
{
    // The hook runs after the journal check and before the rename. If it throws, the import fails
    // with the old file still in place.
    beforeSwapHook() = std::move(hook);
}
void setAfterSwap(std::function<void(const QString &)> hook)
{
    // The hook runs when the new file has its final name but no connection is open on it yet.
    afterSwapHook() = std::move(hook);
}
} // namespace catalogueBackupTesting

QCoro::Task<std::optional<QString>> showDatabaseBackupChooser(HomeController &home)
{
    if (!home.mounted() || !dialogs().chooser)
        co_return std::nullopt;
    auto show = dialogs().chooser;
    QCoro::Task<std::optional<QString>> shown = show(home.uiContext());
    const std::optional<QString> answer = co_await std::move(shown);
    co_return answer;
}

QCoro::Task<> exportDatabase(HomeController &homeRef)
{
    QPointer<HomeController> home(&homeRef);
    // C++ does not allow co_await inside a catch handler, so the text is kept here and the dialog
    // is shown after the block.
    std::optional<QString> error;
    try {
        QCoro::Task<std::optional<QString>> asking = askZipPassword(homeRef.uiContext(), true);
        const std::optional<QString> password = co_await std::move(asking);
        // Declining the password ends the export without a message.
        if (!password)
            co_return;
        QCoro::Task<> steps = exportSteps(home, *password);
        co_await std::move(steps);
    } catch (...) {
        error = describeException(std::current_exception());
        log(QStringLiteral("_exportDatabase error: %1").arg(*error));
        log(currentStackTrace());
    }
    if (error) {
        QCoro::Task<> shown = showMessage(home, currentTexts().exportErrorText(), *error);
        co_await std::move(shown);
    }
}

QCoro::Task<> importDatabase(HomeController &homeRef)
{
    QPointer<HomeController> home(&homeRef);
    // An early answer, before the user goes through the dialogs. A backup may start while they are
    // open, so holdBack() asks again.
    if (backupBusy(homeRef)) {
        showBackupInProgress(homeRef);
        co_return;
    }
    std::optional<QString> error;
    // Declared outside the try, so the lock and the slot are still held while the code after the
    // handler reopens the catalogue.
    ImportRun run;
    run.home = home;
    try {
        if (!homeExists(home) || !dialogs().confirmRestore)
            co_return;
        auto confirm = dialogs().confirmRestore;
        QCoro::Task<bool> confirming = confirm(home->uiContext());
        const bool confirmed = co_await std::move(confirming);
        if (!confirmed || !homeExists(home))
            co_return;
        FolderChooser *chooser = home->services().folderChooser;
        if (!chooser)
            co_return;
        // Named: the chooser may read its arguments after it first waits.
        const QString title = currentTexts().importDatabaseText();
        const QString initial;
        const QStringList filters{QStringLiteral("ZIP backup (*.zip)")};
        QCoro::Task<std::optional<QString>> choosing = chooser->chooseFile(title, initial, filters);
        const std::optional<QString> path = co_await std::move(choosing);
        if (!path || !homeExists(home))
            co_return;
        QCoro::Task<std::optional<QString>> asking = askZipPassword(home->uiContext(), false);
        const std::optional<QString> password = co_await std::move(asking);
        if (!password || !homeExists(home))
            co_return;
        // Reading and proving a large catalogue takes a while: the user sees it working.
        if (dialogs().progress)
            run.progress = dialogs().progress(
                home->uiContext(), currentTexts().importDatabaseText(), currentTexts().importInProgressText());
        // The steps keep a reference to run, so they must be awaited while it is in scope.
        QCoro::Task<> steps = importSteps(home, *path, *password, run);
        co_await std::move(steps);
    } catch (...) {
        error = describeException(std::current_exception());
    }
    // Also reached when a backup held the import off. The destructor of run then releases whatever
    // was taken.
    if (!error)
        co_return;
    // Closed and not yet replaced: a catalogue over the file as it stands, so the
    // program goes on with one.
    if (run.closed && !run.replaced && homeExists(home)) {
        reopenCatalogueAfterImport(*home);
        try {
            // A second failure is only logged, so that the user still gets the dialog about the
            // first.
            QCoro::Task<> takingUp = takeUpCatalogue(*home);
            co_await std::move(takingUp);
        } catch (...) {
            log(QStringLiteral("[DB] catalogo riaperto dopo l'importazione fallita non apribile: ")
                + describeException(std::current_exception()));
        }
    }
    // Released after the reopening, so that a waiting scan or backup does not find the catalogue
    // closed.
    run.scanSlot.reset();
    run.backupLock.reset();
    run.endProgress();
    log(QStringLiteral("_importDatabase error: %1").arg(*error));
    log(currentStackTrace());
    const AppLocalizations &t = currentTexts();
    QCoro::Task<> shown = showMessage(home, t.importErrorText(), importFailureText(run.failure, *error));
    co_await std::move(shown);
}

} // namespace corvanta
