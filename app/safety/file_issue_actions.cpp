/*
 * Gives SafetyPart its operations on the per-file warnings by passing them to the free functions
 * that edit the stored list. The methods that touch the list fetch the host's catalogue on each
 * call and hold it in a local shared pointer, so it stays alive across the co_await. Without a
 * catalogue, loading yields an empty list and the writers do nothing.
 */
#include "catalogue/settings_store.h"
#include "safety/file_issues.h"
#include "safety/integrity_check.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"

namespace corvanta {

QCoro::Task<QList<FileIssue>> SafetyPart::loadFileIssues()
{
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return QList<FileIssue>{};
    const SettingsStore settings(*db);
    // The qualified call reaches the free function; unqualified, the member of the same name would
    // hide it.
    QCoro::Task<QList<FileIssue>> loading = corvanta::loadFileIssues(settings, *db);
    const QList<FileIssue> issues = co_await std::move(loading);
    co_return issues;
}

QCoro::Task<> SafetyPart::addFileIssue(QString hash, QString name, QString path, QString reason)
{
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    const SettingsStore settings(*db);
    QCoro::Task<> adding = corvanta::addFileIssue(settings, *db, hash, name, path, reason);
    co_await std::move(adding);
}

QCoro::Task<> SafetyPart::removeFileIssue(QString hash)
{
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    const SettingsStore settings(*db);
    QCoro::Task<> removing = corvanta::removeFileIssue(settings, *db, hash);
    co_await std::move(removing);
}

QCoro::Task<> SafetyPart::clearFileIssues()
{
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    const SettingsStore settings(*db);
    // Deletes the whole setting; loadFileIssues reads an absent one as an empty list.
    co_await settings.deleteLocalSetting(*db, settingsKey::fileIssues);
}

QCoro::Task<> SafetyPart::dismissFileIssue(QString hash)
{
    if (hash.isEmpty())
        co_return;
    co_await removeFileIssue(hash);
}

QCoro::Task<> SafetyPart::reRequestFromIssue(QString hash)
{
    if (hash.isEmpty())
        co_return;
    // Requested first: if this throws, the warning stays in the list.
    co_await reRequest(hash);
    co_await removeFileIssue(hash);
}

QCoro::Task<> SafetyPart::reRequest(QString hash)
{
    QCoro::Task<> asking = reRequestFile(integrityServices(), hash);
    co_await std::move(asking);
}

} // namespace corvanta
