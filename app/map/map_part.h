#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_host.h"
#include "map/map_page.h"
#include "map/map_pin.h"
#include "platform/clock.h"

namespace corvanta {

class HomeController;
class MapWebView;

// A scroll position the screen keeps between builds.
struct ScrollPosition {
    qreal offset = 0.0;
};

// The home controller's map, pin and thumbnail state, and the map operations
// the shell calls (bodies filled in by the map work).
class MapPart {
    Q_DISABLE_COPY_MOVE(MapPart)
public:
    explicit MapPart(HomeController &home);
    virtual ~MapPart();

    // The screen around the map; the shell sets it when a test has not.
    void setHost(std::unique_ptr<MapHost> host);
    bool hasHost() const { return m_host != nullptr; }
    MapHost &host() const { return *m_host; }

    // Map and pins.
    bool mapInitialized = false;
    QPointer<QObject> mapWebView; // the MapWebView; unset until initMapView
    QList<MapPin> gpsPins;
    QList<MapPin> filteredPins;
    QList<MapPin> _recentFiles;
    std::optional<MapPin> selectedPin;
    bool showMapPanel = false;
    bool hideMapWebView = false;
    bool mapFiltered = false;
    bool showOnlyUnsafe = false;
    qint64 unsafeFileCount = 0;
    QList<QVariantMap> unsafeFiles;
    std::optional<QList<MapPin>> unsafeListItem;
    ScrollPosition unsafeListScroll;
    double areaLatMin = -90;
    double areaLatMax = 90;
    double areaLngMin = -180;
    double areaLngMax = 180;
    bool mapRegionSeen = false;
    bool _suppressNextMapMove = false;
    std::optional<qint64> ignoreAreaFilterUntil; // monotonic ms
    std::optional<qint64> lastProgrammaticMoveAt; // monotonic ms
    std::optional<qint64> detailOpenedAt; // monotonic ms
    Timer mapFilterDebounce;
    bool geotagActive = false;
    std::optional<QString> geotagHash;
    QString geotagName;
    QString geotagFolder;
    std::optional<qint64> geotagCreatedAt;
    QHash<QString, QString> copyPathCache;

    // Thumbnails.
    std::optional<QString> thumbnailDir;
    QSet<QString> createdThumbnailSubdirs;
    std::optional<QString> ffmpegPath;
    bool thumbnailsRunning = false;
    bool thumbnailBatchActive = false;
    bool thumbnailsCancelRequested = false;
    qint64 thumbnailProgress = 0;
    qint64 thumbnailTotal = 0;
    std::optional<QString> thumbnailCurrentName;
    int thumbnailCountdown = 0;
    Timer thumbnailCountdownTimer;
    qint64 thumbRefreshCounter = 0;
    Timer thumbnailRefreshTimer;
    std::optional<QString> thumbnailStatusText;
    Timer thumbnailRetryTimer;
    qint64 visibleThumbsGeneration = 0;
    QSet<QString> missingThumbIds;

    // Creates the web view once and loads the page, then once more after the next frame.
    virtual QCoro::Task<> initMapView();
    virtual QCoro::Task<> _refreshPinsFromDb();
    // The one way to run a script on the map page; dropped while there is no view.
    virtual void runMapScript(const QString &script);
    // The one way to (re)load the map page.
    void loadMapPage();
    QCoro::Task<> handleMapMessage(QString text);
    // Opens the first existing copy of a file, backup disks first.
    QCoro::Task<> openFileById(QString fingerprint);
    void onMapPageFinished(const QString &address);
    void onMapResourceError(int code, const QString &description);
    // What the page is told at load time (tile template, thumbnail port).
    const MapPageConfig &mapPageConfig() const { return m_pageConfig; }
    // Sends every pin of `gpsPins` with a position as "updatePins(<json>)".
    void pushPinsToMap();
    virtual QCoro::Task<> scheduleAutoThumbnails();
    // Leaves geotag mode (the map page is told by the map work).
    virtual void cancelGeotag();
    // A click on the map in geotag mode (filled in by the map panel work).
    virtual QCoro::Task<> onGeotagPicked(double lat, double lng);
    // Thumbnails of the area just shown (filled in by the thumbnail work).
    virtual QCoro::Task<> pregenerateVisibleThumbnails(QList<MapPin> pins);

protected:
    HomeController &home;

private:
    struct AreaStep {
        double latMin, latMax, lngMin, lngMax;
        bool isSelect;
        bool wholeWorld;
    };
    QCoro::Task<> applyFilter(AreaStep step);
    void startApplyFilter(AreaStep step);
    void handleMoveOrZoom(const QString &type, const AreaStep &step);

    std::unique_ptr<MapHost> m_host;
    std::unique_ptr<MapWebView> m_webView;
    MapPageConfig m_pageConfig;
    Timer m_nextFrameLoad;
    Timer m_errorReload;
    Timer m_searchAfterLoad;
    // Work that outlives a wait checks this before it touches the part.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace corvanta
