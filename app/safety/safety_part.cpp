#include "safety/safety_part.h"

#include "safety/backup_host.h"
#include "shell/home_controller.h"

namespace corvanta {

SafetyPart::SafetyPart(HomeController &home)
    : home(home)
{
}

SafetyPart::~SafetyPart() = default;

QCoro::Task<> SafetyPart::refreshTrashNotice()
{
    co_return;
}

QCoro::Task<> SafetyPart::refreshOrphanNotice()
{
    co_return;
}

QCoro::Task<> SafetyPart::reconcileCopies()
{
    co_return;
}

QCoro::Task<> SafetyPart::checkBackupWarnings()
{
    co_return;
}

QCoro::Task<QList<QVariantMap>> SafetyPart::loadFileIssues()
{
    co_return QList<QVariantMap>{};
}

} // namespace corvanta
