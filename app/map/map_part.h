#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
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

    virtual QCoro::Task<> initMapView();
    virtual QCoro::Task<> _refreshPinsFromDb();
    // Runs a script on the map page; the map page work fills it in.
    virtual void runMapScript(const QString &script);
    // Sends every pin of `gpsPins` with a position as "updatePins(<json>)".
    void pushPinsToMap();
    virtual QCoro::Task<> scheduleAutoThumbnails();
    // The absolute path of a stored copy with the volume roots the controller knows;
    // the empty text for an empty stored path.
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
                            const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const;
    // Leaves geotag mode (the map page is told by the map work).
    virtual void cancelGeotag();

protected:
    HomeController &home;
};

} // namespace corvanta
