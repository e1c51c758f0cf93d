#include "shell/startup_catalogue.h"

#include <stdexcept>

#include "shell/home_controller.h"

namespace corvanta {

StartupCatalogue::StartupCatalogue(HomeController &home)
    : home(home)
{
}

StartupCatalogue::~StartupCatalogue() = default;

QStringList StartupCatalogue::lateTableStatements()
{
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS pending_deletions (hash TEXT PRIMARY KEY, requested_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS vanished_file_hashes (hash TEXT PRIMARY KEY, vanished_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS trash_log (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL, "
                       "name TEXT NOT NULL, device_id TEXT NOT NULL, trashed_at INTEGER NOT NULL, "
                       "acknowledged INTEGER NOT NULL DEFAULT 0)"),
    };
}

QString StartupCatalogue::backupOrphanLogStatement()
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS backup_orphan_log (hash TEXT PRIMARY KEY, name TEXT NOT NULL, "
                          "detected_at INTEGER NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0)");
}

QString StartupCatalogue::orphanBackupOnlyStatement()
{
    return QStringLiteral("ALTER TABLE volumes ADD COLUMN orphan_backup_only INTEGER NOT NULL DEFAULT 0");
}

namespace {
[[noreturn]] void unavailable()
{
    throw std::runtime_error("catalogo non disponibile");
}
} // namespace

QCoro::Task<> StartupCatalogue::open()
{
    unavailable();
    co_return;
}

bool StartupCatalogue::isOpen() const
{
    return false;
}

QCoro::Task<> StartupCatalogue::executeSql(const QString &)
{
    unavailable();
    co_return;
}

QCoro::Task<qint64> StartupCatalogue::count(const QString &)
{
    unavailable();
    co_return 0;
}

QCoro::Task<QList<StartupVolume>> StartupCatalogue::allVolumes()
{
    unavailable();
    co_return QList<StartupVolume>{};
}

QCoro::Task<std::optional<QString>> StartupCatalogue::getLocalSetting(const QString &)
{
    unavailable();
    co_return std::nullopt;
}

QCoro::Task<> StartupCatalogue::setLocalSetting(const QString &, const QString &)
{
    unavailable();
    co_return;
}

QCoro::Task<> StartupCatalogue::deleteLocalSetting(const QString &)
{
    unavailable();
    co_return;
}

QCoro::Task<> StartupCatalogue::restoreUiLocale()
{
    co_return;
}

QList<MigrationStep> StartupCatalogue::firstMigrationGroup()
{
    return {};
}

MigrationStep StartupCatalogue::stripDriveLetters()
{
    return {QStringLiteral("migrateStripDriveLetters"), []() -> QCoro::Task<> { co_return; }};
}

QList<MigrationStep> StartupCatalogue::migrationChain()
{
    return {};
}

QCoro::Task<> StartupCatalogue::close()
{
    co_return;
}

} // namespace corvanta
