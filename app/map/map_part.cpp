#include "map/map_part.h"

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "map/map_pins.h"
#include "map/pin_refresh.h"
#include "safety/file_issues.h"
#include "shell/home_controller.h"
#include "texts/app_localizations.h"

namespace corvanta {

namespace {

// The controller as the thumbnail work sees it.
class MapThumbnailHost final : public ThumbnailHost {
public:
    MapThumbnailHost(HomeController &home, MapPart &map) : m_home(home), m_map(map) {}

    bool homeExists() const override { return m_home.mounted(); }
    void redraw(const std::function<void()> &change) override { m_home.redraw(change); }
    std::shared_ptr<CatalogueDatabase> catalogue() const override { return m_home.catalogueDatabase; }
    const SettingsStore *settings() const override { return m_home.settingsStore.get(); }
    VolumeRootMap volumeRoots() const override { return m_home.volumes()._volumeRoots; }
    bool phoneSyncActive() const override { return m_home.isPhoneSyncActive(); }
    bool backupRunning() const override { return m_home.safety().backupRunning; }
    bool mirrorRunning() const override { return m_home.safety().mirrorRunning; }
    QCoro::Task<> addFileIssue(QString hash, QString name, QString path, QString reason) override
    {
        const std::shared_ptr<CatalogueDatabase> db = m_home.catalogueDatabase;
        const std::shared_ptr<SettingsStore> settings = m_home.settingsStore;
        if (!db || !settings)
            co_return;
        co_await corvanta::addFileIssue(*settings, *db, hash, name, path, reason);
    }
    QCoro::Task<> refreshPins() override { co_await m_map._refreshPinsFromDb(); }
    void runMapScript(const QString &script) override { m_map.runMapScript(script); }
    QString thumbnailsClearedText() const override
    {
        return AppLocalizations::of(m_home.uiContext.data()).thumbnailsClearedText();
    }

private:
    HomeController &m_home;
    MapPart &m_map;
};

} // namespace

MapPart::MapPart(HomeController &home)
    : home(home)
    , m_thumbnailHost(std::make_unique<MapThumbnailHost>(home, *this))
    , m_thumbnails(std::make_unique<ThumbnailService>(*m_thumbnailHost))
{
}

MapPart::~MapPart() = default;

QCoro::Task<> MapPart::initMapView()
{
    co_return;
}

QCoro::Task<> MapPart::_refreshPinsFromDb()
{
    // Before the catalogue is open there is nothing to read.
    if (!home.catalogueDatabase)
        co_return;
    co_await refreshPinsFromDb(home, home.catalogueDatabase);
}

void MapPart::runMapScript(const QString &)
{
}

void MapPart::pushPinsToMap()
{
    if (gpsPins.isEmpty())
        return;
    runMapScript(QStringLiteral("updatePins(") + pinsJsonArray(gpsPins) + QLatin1Char(')'));
}

QCoro::Task<> MapPart::scheduleAutoThumbnails()
{
    co_await m_thumbnails->scheduleAutoThumbnails();
}

QCoro::Task<> MapPart::pregenerateVisibleThumbnails(QList<MapPin> pins)
{
    co_await m_thumbnails->pregenerateVisibleThumbnails(std::move(pins));
}

void MapPart::bumpThumbRefresh()
{
    home.redraw([this] { m_thumbnails->bumpThumbRefresh(); });
}

void MapPart::cancelGeotag()
{
    home.redraw([this] {
        geotagActive = false;
        geotagHash.reset();
        geotagName.clear();
        geotagFolder.clear();
        geotagCreatedAt.reset();
    });
}

} // namespace corvanta
