/*
 * Gives the start-up code one narrow way into the catalogue, which the home controller owns.
 * open() creates the database and the settings store when the controller has none and hands them
 * over; the other methods look them up in the controller on each call, so this class holds no
 * state but the reference. Statements and settings calls need open() to have run and throw
 * otherwise, whereas isOpen(), filePath() and close() also work before it. Migrations are handed
 * out as lists of named steps that the caller runs.
 */
#include "shell/startup_catalogue.h"

#include <QPointer>

#include <stdexcept>

#include "catalogue/copy_digests.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "catalogue/typed_queries.h"
#include "core/log_service.h"
#include "shell/home_controller.h"
#include "shell/migrations.h"
#include "texts/localization_scope.h"
#include "texts/ui_locale_store.h"

namespace corvanta {
namespace {

// The language choice kept in the settings of device "local".
class SettingsUiLocaleStore final : public UiLocaleStore {
public:
    explicit SettingsUiLocaleStore(StartupCatalogue &catalogue)
        : m_catalogue(catalogue)
    { }
    QCoro::Task<std::optional<QString>> readUiLocale() override
    {
        return m_catalogue.getLocalSetting(settingsKey::uiLocale);
    }
    QCoro::Task<> writeUiLocale(QString value) override
    {
        return m_catalogue.setLocalSetting(settingsKey::uiLocale, value);
    }

private:
    StartupCatalogue &m_catalogue;
};

// Turns a missing database into an exception. The callers are coroutines, so it reaches whoever
// awaits the task, not the place where the task was made.
CatalogueDatabase &requireDatabase(HomeController &home)
{
    if (!home.catalogueDatabase())
        throw std::runtime_error("catalogo non ancora creato");
    return *home.catalogueDatabase();
}

} // namespace

StartupCatalogue::StartupCatalogue(HomeController &home)
    : home(home)
{ }

StartupCatalogue::~StartupCatalogue() = default;

QCoro::Task<> StartupCatalogue::open()
{
    // A second call keeps the existing database and goes straight to opening it, so open() may be
    // tried again after a failure.
    if (!home.catalogueDatabase()) {
        auto database = std::make_shared<CatalogueDatabase>();
        auto settings = std::make_shared<SettingsStore>(*database);
        home.setCatalogue(std::move(database), std::move(settings));
        // The database is held by a shared pointer and the handler lives with its connection, so
        // the controller could be gone when damage is reported; the guarded pointer then reads as
        // null.
        QPointer<HomeController> controller(&home);
        home.catalogueDatabase()->connection()->setFailureHandler(
            [controller](const QString &path, const QString &reason) {
                if (controller)
                    controller->onCatalogueDamaged(path, reason);
            });
    }
    // The first statement would open it; opening here tells an unusable file apart
    // from a failing step.
    co_await home.catalogueDatabase()->connection()->ensureOpen();
}

// Also answers after a failed open(), since the controller keeps the database object; the start-up
// error dialog uses that to name the file.
QString StartupCatalogue::filePath() const
{
    return home.catalogueDatabase() ? home.catalogueDatabase()->connection()->filePath() : QString();
}

bool StartupCatalogue::isUnwritable(std::exception_ptr failure) const
{
    try {
        // An exception_ptr cannot be inspected directly, so it is thrown again here to find its
        // type. Anything other than a CatalogueError counts as not a write problem.
        std::rethrow_exception(failure);
    } catch (const CatalogueError &error) {
        return isUnwritableError(error.sqliteCode());
    } catch (...) {
    }
    return false;
}

bool StartupCatalogue::isOpen() const
{
    return home.catalogueDatabase() && home.catalogueDatabase()->connectionState() == ConnectionState::Open;
}

// Runs one statement per call so that the start-up sequence can put other steps between them and
// decide for each what a failure means.
QCoro::Task<> StartupCatalogue::runLateStatement(LateStatement statement)
{
    CatalogueDatabase &db = requireDatabase(home);
    switch (statement) {
    case LateStatement::PendingDeletions:
        co_await createPendingDeletionsTable(db);
        break;
    case LateStatement::VanishedFileHashes:
        co_await createVanishedFileHashesTable(db);
        break;
    case LateStatement::TrashLog:
        co_await createTrashLogTable(db);
        break;
    case LateStatement::BackupOrphanLog:
        co_await createBackupOrphanLogTable(db);
        break;
    case LateStatement::OrphanBackupOnly:
        co_await addOrphanBackupOnlyColumn(db, [](const QString &line) { log(line); });
        break;
    case LateStatement::CopyDigests:
        co_await createCopyDigestsTable(db);
        break;
    }
}

QCoro::Task<qint64> StartupCatalogue::count(const QString &sql)
{
    CatalogueDatabase &db = requireDatabase(home);
    const std::optional<ResultRow> row = co_await selectFirstOrNull(customSelect(db, sql));
    // The query must name its result column cnt, as in "SELECT COUNT(*) as cnt FROM files".
    co_return row ? readColumn<qint64>(*row, u"cnt") : 0;
}

// Returns every row, ignored and backup volumes included, and asks for no order; callers filter
// and sort for themselves.
QCoro::Task<QList<StartupVolume>> StartupCatalogue::allVolumes()
{
    CatalogueDatabase &db = requireDatabase(home);
    const std::vector<Volume> rows = co_await selectFrom(db, db.volumes()).selectAllRows();
    QList<StartupVolume> out;
    out.reserve(qsizetype(rows.size()));
    for (const Volume &v : rows)
        out.append({v.id, v.label, v.scanFrom, v.ignored, v.isBackup, v.backupPath});
    co_return out;
}

QCoro::Task<std::optional<QString>> StartupCatalogue::getLocalSetting(const QString &key)
{
    CatalogueDatabase &db = requireDatabase(home);
    co_return co_await home.settingsStore()->getLocalSetting(db, key);
}

QCoro::Task<> StartupCatalogue::setLocalSetting(const QString &key, const QString &value)
{
    CatalogueDatabase &db = requireDatabase(home);
    co_await home.settingsStore()->setLocalSetting(db, key, value);
}

QCoro::Task<> StartupCatalogue::deleteLocalSetting(const QString &key)
{
    CatalogueDatabase &db = requireDatabase(home);
    co_await home.settingsStore()->deleteLocalSetting(db, key);
}

QCoro::Task<> StartupCatalogue::restoreUiLocale()
{
    // The store is a local of this coroutine and so lives until the awaited restore has finished
    // with it.
    SettingsUiLocaleStore store(*this);
    co_await corvanta::restoreUiLocale(
        store, [this]() -> QObject * { return home.mounted() ? home.uiContext() : nullptr; });
}

namespace {

// Wraps a migration function into a named step that does nothing until it is run. The list can
// therefore be built early; the database, the data folder and the volume roots are read when the
// step starts, after the steps before it have made their changes.
MigrationStep step(const char *name, QCoro::Task<> (*run)(MigrationContext), HomeController &home)
{
    return {QString::fromLatin1(name), [&home, run]() -> QCoro::Task<> {
                CatalogueDatabase &db = requireDatabase(home);
                // Named, not a temporary: g++ 12 ends temporaries of a co_await operand too early.
                const MigrationContext context
                    = makeMigrationContext(db, *home.settingsStore(), home.dataDir(), home.volumes()._volumeRoots());
                // The task is held in a local for the same reason as the context above.
                QCoro::Task<> task = run(context);
                co_await std::move(task);
            }};
}

} // namespace

// The order of the list is the order of running. The sequence stops a group at its first failure,
// so a step placed here can hold back all those after it until the next start.
QList<MigrationStep> StartupCatalogue::firstMigrationGroup()
{
    return {
        step("migrateHashVersion", &migrateHashVersion, home),
        step("migrateGeotagSyncBump", &migrateGeotagSyncBump, home),
        step("migrateZeroGpsToNull", &migrateZeroGpsToNull, home),
        step("migrateCreatedAtFromNames", &migrateCreatedAtFromNames, home),
        step("migrateMediaTypeToInt", &migrateMediaTypeToInt, home),
        step("migratePhoneCopiesMissing", &migratePhoneCopiesMissing, home),
        step("migrateDedupeScanVsPcLocal", &migrateDedupeScanVsPcLocal, home),
        step("migrateBackupOnlyPathMismatch", &migrateBackupOnlyPathMismatch, home),
    };
}

// Kept apart from both lists because the start-up sequence awaits this step on its own, after the
// map and the listeners, and then starts the chain without waiting for it.
MigrationStep StartupCatalogue::stripDriveLetters()
{
    return step("migrateStripDriveLetters", &migrateStripDriveLetters, home);
}

QList<MigrationStep> StartupCatalogue::migrationChain()
{
    return {
        step("migrateUnifyCVolumes", &migrateUnifyCVolumes, home),
        step("migrateDedupeVolumes", &migrateDedupeVolumes, home),
        step("migrateCleanupDuplicateVolumeCopies", &migrateCleanupDuplicateVolumeCopies, home),
        step("migrateFixAbsoluteBackupPaths", &migrateFixAbsoluteBackupPaths, home),
        step("migrateRemovePhantomPhoneCopies", &migrateRemovePhantomPhoneCopies, home),
        step("migrateRemovePhantomPhoneDocCopies", &migrateRemovePhantomPhoneDocCopies, home),
        step("migrateMergeOverlappingVolumes", &migrateMergeOverlappingVolumes, home),
    };
}

QCoro::Task<> StartupCatalogue::close()
{
    // Without a database there is nothing to close, so a shutdown before open() passes through.
    if (home.catalogueDatabase())
        co_await closeCatalogueDatabase(*home.catalogueDatabase());
}

} // namespace corvanta
