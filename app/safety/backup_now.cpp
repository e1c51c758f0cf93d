/*
 * Runs a manual backup over the marked volumes one after another, and keeps the trigger host that
 * the automatic backups also use. The host must be set before a pass begins, because the first
 * step already calls it.
 */
#include "catalogue/catalogue_database.h"
#include "catalogue/typed_queries.h"
#include "safety/backup_trigger_host.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"

namespace corvanta {

BackupCountdownStarter SafetyPart::backupCountdownStarter()
{
    // Holds the bare part pointer, so the callable must not be used after the part is gone.
    return [this](qint64 volumeId, const QString &scanRoot, qint64 type) {
        startBackupCountdown(volumeId, scanRoot, type);
    };
}

QCoro::Task<> SafetyPart::backupAllVolumesNow(bool fullVerify)
{
    triggerHost().stopAutomaticThumbnails();
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    QCoro::Task<std::vector<Volume>> reading = selectFrom(*db, db->volumes()).selectAllRows();
    // The rows are read once, so a volume marked as backup during the pass waits for the next one.
    const std::vector<Volume> volumes = co_await std::move(reading);
    for (const Volume &volume : volumes) {
        if (!volume.isBackup || !volume.backupPath)
            continue;
        QCoro::Task<> run = backupToVolume(volume.id, *volume.backupPath, true, fullVerify);
        co_await std::move(run);
        // A stop during that run (or while it waited) ends the whole pass.
        if (backupCancelRequested())
            break;
    }
}

void SafetyPart::setTriggerHost(std::unique_ptr<BackupTriggerHost> triggerHost)
{
    m_triggerHost = std::move(triggerHost);
}

BackupTriggerHost &SafetyPart::triggerHost()
{
    if (!m_triggerHost)
        throw std::runtime_error("backup trigger host not set");
    return *m_triggerHost;
}

} // namespace corvanta
