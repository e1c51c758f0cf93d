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

#include "map/map_pin.h"
#include "map/thumbnails.h"
#include "platform/clock.h"

namespace corvanta {

class HomeController;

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

    // Map and pins.
    bool mapInitialized = false;
    QPointer<QObject> mapWebView; // unset until initMapView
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

    // Thumbnails: cache, makers, pass and map-area run own their state.
    ThumbnailService &thumbnails() { return *m_thumbnails; }
    const ThumbnailService &thumbnails() const { return *m_thumbnails; }
    QSet<QString> missingThumbIds;

    virtual QCoro::Task<> initMapView();
    virtual QCoro::Task<> _refreshPinsFromDb();
    // Runs a script on the map page; the map page work fills it in.
    virtual void runMapScript(const QString &script);
    // Sends every pin of `gpsPins` with a position as "updatePins(<json>)".
    void pushPinsToMap();
    virtual QCoro::Task<> scheduleAutoThumbnails();
    // Called by the area filter with the photos and videos of the new area.
    QCoro::Task<> pregenerateVisibleThumbnails(QList<MapPin> pins);
    void bumpThumbRefresh();
    // Leaves geotag mode (the map page is told by the map work).
    virtual void cancelGeotag();

protected:
    HomeController &home;

private:
    std::unique_ptr<ThumbnailHost> m_thumbnailHost;
    std::unique_ptr<ThumbnailService> m_thumbnails;
};

} // namespace corvanta
