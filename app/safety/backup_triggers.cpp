#include "safety/safety_part.h"

namespace corvanta {

void SafetyPart::startBackupCountdown(qint64 volumeId, QString scanRoot, qint64 type)
{
    Q_UNUSED(volumeId)
    Q_UNUSED(scanRoot)
    Q_UNUSED(type)
}

BackupCountdownStarter SafetyPart::backupCountdownStarter()
{
    return [this](qint64 volumeId, const QString &scanRoot, qint64 type) { startBackupCountdown(volumeId, scanRoot, type); };
}

} // namespace corvanta
