#include "shell/part_hosts.h"

#include "catalogue/settings_store.h"
#include "safety/backup_orphans.h"
#include "safety/file_issues.h"
#include "safety/system_idle.h"
#include "shell/home_controller.h"
#include "shell/home_totals.h"
#include "texts/app_localizations.h"

namespace corvanta {

HomePartHosts::HomePartHosts(HomeController &home)
    : m_home(home)
    , m_thumbnailHost(home)
{
}

QObject *HomePartHosts::context()
{
    return &m_home;
}

bool HomePartHosts::homeExists() const
{
    return m_home.mounted();
}

void HomePartHosts::notifyChanged()
{
    m_home.redraw([] {});
}

std::shared_ptr<CatalogueDatabase> HomePartHosts::catalogueDatabase() const
{
    return m_home.catalogueDatabase;
}

QObject *HomePartHosts::uiContext() const
{
    return m_home.uiContext.data();
}

void HomePartHosts::showFileCount(qint64 count)
{
    m_home.redraw([this, count] { m_home.fileCount = count; });
}

bool HomePartHosts::phoneActive() const
{
    return m_home.isPhoneSyncActive();
}

void HomePartHosts::showMapWebView()
{
    m_home.map().setHideMapWebView(false);
}

QCoro::Task<> HomePartHosts::refreshPins()
{
    return m_home.map()._refreshPinsFromDb();
}

QStringList HomePartHosts::mirrorRawFolders() const
{
    return m_home.safety().mirrorRawFolders().values();
}

bool HomePartHosts::backupRunning() const
{
    return m_home.safety().backupRunning();
}

bool HomePartHosts::mirrorRunning() const
{
    return m_home.safety().mirrorRunning();
}

QCoro::Task<bool> HomePartHosts::isSystemIdle(int minutes)
{
    return corvanta::isSystemIdle(minutes);
}

QCoro::Task<bool> HomePartHosts::recordBackupOrphan(const SqlExecutor &catalogue, qint64 fileId)
{
    return corvanta::recordBackupOrphan(catalogue, fileId);
}

QCoro::Task<> HomePartHosts::refreshOrphanNotice()
{
    return m_home.safety().refreshOrphanNotice();
}

QCoro::Task<> HomePartHosts::checkBackupWarnings()
{
    return m_home.safety().checkBackupWarnings();
}

const VolumesPart &HomePartHosts::volumes() const
{
    return m_home.volumes();
}

bool HomePartHosts::textSearchActive() const
{
    return m_home.search().textSearchActive();
}

void HomePartHosts::refreshTotals(std::shared_ptr<const SqlExecutor> db)
{
    homeTotals(m_home, std::move(db));
}

void HomePartHosts::completeFirstScanDone()
{
    m_home.completeFirstScanDone();
}

void HomePartHosts::closeMainWindow()
{
    m_home.closeMainWindow();
}

ThumbnailHost &HomePartHosts::thumbnailHost()
{
    return m_thumbnailHost;
}

bool HomeThumbnailHost::homeExists() const
{
    return m_home.mounted();
}

void HomeThumbnailHost::redraw(const std::function<void()> &change)
{
    m_home.redraw(change);
}

std::shared_ptr<CatalogueDatabase> HomeThumbnailHost::catalogue() const
{
    return m_home.catalogueDatabase;
}

const SettingsStore *HomeThumbnailHost::settings() const
{
    return m_home.settingsStore.get();
}

VolumeRootMap HomeThumbnailHost::volumeRoots() const
{
    return m_home.volumes()._volumeRoots();
}

bool HomeThumbnailHost::phoneSyncActive() const
{
    return m_home.isPhoneSyncActive();
}

bool HomeThumbnailHost::backupRunning() const
{
    return m_home.safety().backupRunning();
}

bool HomeThumbnailHost::mirrorRunning() const
{
    return m_home.safety().mirrorRunning();
}

QCoro::Task<> HomeThumbnailHost::addFileIssue(QString hash, QString name, QString path, QString reason)
{
    const std::shared_ptr<CatalogueDatabase> db = m_home.catalogueDatabase;
    const std::shared_ptr<SettingsStore> settings = m_home.settingsStore;
    if (!db || !settings)
        co_return;
    co_await corvanta::addFileIssue(*settings, *db, hash, name, path, reason);
}

QCoro::Task<> HomeThumbnailHost::refreshPins()
{
    co_await m_home.map()._refreshPinsFromDb();
}

void HomeThumbnailHost::runMapScript(const QString &script)
{
    m_home.map().runMapScript(script);
}

QString HomeThumbnailHost::thumbnailsClearedText() const
{
    return AppLocalizations::of(m_home.uiContext.data()).thumbnailsClearedText();
}

} // namespace corvanta
