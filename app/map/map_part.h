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

#include "map/geotag.h"
#include "map/map_page.h"
#include "map/map_pin.h"
#include "map/thumbnails.h"
#include "platform/clock.h"

namespace corvanta {

class MapHost;
class MapWebView;
class PlaceSearch;

// A scroll position the screen keeps between builds.
struct ScrollPosition {
    qreal offset = 0.0;
};

// The home controller's map, pin and thumbnail state, and the map operations the
// shell calls (bodies filled in by the map work). Others read the state; it changes
// only through the operations here, each with one notification.
class MapPart {
    Q_DISABLE_COPY_MOVE(MapPart)
public:
    explicit MapPart(MapHost &host);
    virtual ~MapPart();

    bool mapInitialized() const { return m_mapInitialized; }
    const QPointer<QObject> &mapWebView() const { return m_mapWebView; }
    const QList<MapPin> &gpsPins() const { return m_gpsPins; }
    // While it follows `gpsPins` the list beside the map is that list itself.
    const QList<MapPin> &filteredPins() const { return m_filteredFollowsGps ? m_gpsPins : m_filteredPins; }
    bool filteredPinsFollowGps() const { return m_filteredFollowsGps; }
    const QList<MapPin> &_recentFiles() const { return m_recentFiles; }
    // The highest files.id the shown pins were read up to; none before the first read.
    std::optional<qint64> pinsReadUpTo() const { return m_pinsReadUpTo; }
    const std::optional<MapPin> &selectedPin() const { return m_selectedPin; }
    bool showMapPanel() const { return m_showMapPanel; }
    bool hideMapWebView() const { return m_hideMapWebView; }
    bool mapFiltered() const { return m_mapFiltered; }
    bool showOnlyUnsafe() const { return m_showOnlyUnsafe; }
    qint64 unsafeFileCount() const { return m_unsafeFileCount; }
    const QList<QVariantMap> &unsafeFiles() const { return m_unsafeFiles; }
    const std::optional<QList<MapPin>> &unsafeListItem() const { return m_unsafeListItem; }
    const ScrollPosition &unsafeListScroll() const { return m_unsafeListScroll; }
    double areaLatMin() const { return m_areaLatMin; }
    double areaLatMax() const { return m_areaLatMax; }
    double areaLngMin() const { return m_areaLngMin; }
    double areaLngMax() const { return m_areaLngMax; }
    bool mapRegionSeen() const { return m_mapRegionSeen; }
    bool _suppressNextMapMove() const { return m_suppressNextMapMove; }
    std::optional<qint64> ignoreAreaFilterUntil() const { return m_ignoreAreaFilterUntil; }
    std::optional<qint64> lastProgrammaticMoveAt() const { return m_lastProgrammaticMoveAt; }
    std::optional<qint64> detailOpenedAt() const { return m_detailOpenedAt; }
    bool geotagActive() const { return m_geotagActive; }
    const std::optional<QString> &geotagHash() const { return m_geotagHash; }
    const QString &geotagName() const { return m_geotagName; }
    const QString &geotagFolder() const { return m_geotagFolder; }
    std::optional<qint64> geotagCreatedAt() const { return m_geotagCreatedAt; }
    // The browser level the folder of the target belongs to (none from the grid).
    const std::optional<GeotagFolderScope> &geotagScope() const { return m_geotagScope; }
    const QHash<QString, QString> &copyPathCache() const { return m_copyPathCache; }
    // Thumbnails: the service owns their state; these read it.
    ThumbnailService &thumbnails() { return *m_thumbnails; }
    const ThumbnailService &thumbnails() const { return *m_thumbnails; }
    const std::optional<QString> &thumbnailDir() const { return m_thumbnails->thumbnailDir(); }
    const QSet<QString> &createdThumbnailSubdirs() const { return m_thumbnails->createdThumbnailSubdirs(); }
    const std::optional<QString> &ffmpegPath() const { return m_thumbnails->ffmpegPath(); }
    bool thumbnailsRunning() const { return m_thumbnails->thumbnailsRunning(); }
    bool thumbnailBatchActive() const { return m_thumbnails->thumbnailBatchActive(); }
    bool thumbnailsCancelRequested() const { return m_thumbnails->thumbnailsCancelRequested(); }
    qint64 thumbnailProgress() const { return m_thumbnails->thumbnailProgress(); }
    qint64 thumbnailTotal() const { return m_thumbnails->thumbnailTotal(); }
    const std::optional<QString> &thumbnailCurrentName() const { return m_thumbnails->thumbnailCurrentName(); }
    int thumbnailCountdown() const { return m_thumbnails->thumbnailCountdown(); }
    qint64 thumbRefreshCounter() const { return m_thumbnails->thumbRefreshCounter(); }
    const std::optional<QString> &thumbnailStatusText() const { return m_thumbnails->thumbnailStatusText(); }
    qint64 visibleThumbsGeneration() const { return m_thumbnails->visibleThumbsGeneration(); }
    const QSet<QString> &missingThumbIds() const { return m_missingThumbIds; }

    // Where the map's dialogs open.
    QObject *uiContext() const;

    // Creates the web view once and loads the page, then once more after the next frame.
    virtual QCoro::Task<> initMapView();
    virtual QCoro::Task<> _refreshPinsFromDb();
    // During a scan: only the files added since the last read join the pins.
    virtual QCoro::Task<> _appendNewPinsFromDb();
    // The unsafe count and the dashboard totals, ended once both are read.
    virtual QCoro::Task<> _refreshCountsFromDb();
    // After a scan: the pins of these files read again, each in its place.
    virtual QCoro::Task<> _refreshChangedPinsFromDb(QList<qint64> fileIds);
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
    // A click on the map in geotag mode (filled in by the map panel work).
    virtual QCoro::Task<> onGeotagPicked(double lat, double lng);
    // Thumbnails of the photos and videos of the area just shown.
    virtual QCoro::Task<> pregenerateVisibleThumbnails(QList<MapPin> pins);
    // Area messages leave a search's results alone until then (monotonic ms).
    void setIgnoreAreaFilterUntil(std::optional<qint64> until);
    // Sends every pin of `gpsPins` with a position as "updatePins(<json>)".
    void pushPinsToMap();
    virtual QCoro::Task<> scheduleAutoThumbnails();
    // The absolute path of a stored copy with the volume roots the controller knows;
    // the empty text for an empty stored path.
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const;
    void bumpThumbRefresh();
    // The place lookup of a text search; the search starts it and does not wait.
    QCoro::Task<> mergePlaceResults(QString q, qint64 generation, QList<MapPin> gps);
    PlaceSearch &placeSearch() { return *m_placeSearch; }
    // Leaves geotag mode and tells the page; the folder and capture time stay until
    // the next start.
    virtual void cancelGeotag();

    // ---- Map panel and unsafe-files view ----
    // The status line under the map; none in the unsafe view.
    std::optional<QString> mapStatusText() const;
    QCoro::Task<> toggleMapPanel();
    QCoro::Task<> hideMapPanel();
    // The home button's state step: every filter off, the panel hidden.
    void resetMapPanelState();
    void fitAllPins();
    QCoro::Task<> toggleShowOnlyUnsafe();

    // ---- Geotagging ----
    // Shows the map panel (closing the browser); true when something had to change.
    bool ensureMapShown();
    void startFolderGeotag(QString folder, QString label, std::optional<GeotagFolderScope> scope = {});
    // Sends the located files of a browser folder as the page's pins.
    void showBrowserFilesOnMap(const QList<LocatedFile> &files);
    QCoro::Task<> writeFileLocation(QString fingerprint, double lat, double lng);
    // Places every unplaced file of a folder (by its scope) or of a local day, in one
    // bulk write; a failure writes none.
    QCoro::Task<> geotagGroup(
        double lat, double lng, std::optional<GeotagFolderScope> folder, std::optional<QString> day);
    // The undo of a group placement, in one transaction.
    QCoro::Task<> clearFileLocations(QStringList fingerprints);

    // ---- The file grid's paths and the detail panel ----
    // The path of the pin's file on a mounted disk, else the stored path. A file found
    // under a mounted root is remembered for the program's life; one under another
    // volume's root only when its content fingerprint is the pin's.
    QCoro::Task<QString> resolveShownPath(MapPin pin);
    // The first copy of the file that exists on a mounted disk, backup disks first.
    virtual QCoro::Task<std::optional<QString>> findReachableCopy(QString fingerprint);
    // The shown path when a file stands there, else the first reachable copy; empty when
    // neither (the grid's way of finding a pin's file).
    QCoro::Task<QString> resolveLiveCopy(MapPin pin);
    // True the first time a fingerprint is reported missing (bookkeeping only: nothing
    // on screen changes, so no notification).
    bool noteThumbMissing(const QString &fingerprint);
    // The detail panel shows `pin`; `unsafeList` is the list it walks when it was opened
    // from the unsafe files (left as it is when none is given).
    void openDetail(MapPin pin, std::optional<qint64> openedAt, std::optional<QList<MapPin>> unsafeList = {});
    void closeDetail();
    // Places one file by a click on the map; the browser passes its folder, the file's
    // capture time and its level, the grid neither.
    virtual void startFileGeotag(QString hash, QString name, QString folder = QString(),
        std::optional<qint64> createdAt = {}, std::optional<GeotagFolderScope> scope = {});

    void markMapInitialized();
    // The map page hidden while a dialog is over it.
    void setHideMapWebView(bool hidden);
    void setShowMapPanel(bool shown);
    void selectPin(std::optional<MapPin> pin);
    // The pins reread from the catalogue; the list beside the map follows them unless
    // a text search or a map area holds it.
    void showRefreshedPins(QList<MapPin> pins, QList<MapPin> recent, bool textSearchActive, bool listFollowsPins,
        std::optional<qint64> readUpTo = std::nullopt);
    // As showRefreshedPins for the pins of files added since the last read, merged into
    // the lists newest first (the order of the refresh queries).
    void showNewPins(
        QList<MapPin> pins, QList<MapPin> recent, bool textSearchActive, bool listFollowsPins, qint64 readUpTo);
    // The pins of the `changed` files (by files.id) replaced by their rows read again, in
    // the lists' order; the list beside the map as showRefreshedPins leaves it.
    void showChangedPins(const QSet<qint64> &changed, QList<MapPin> pins, QList<MapPin> recent, bool textSearchActive,
        bool listFollowsPins);
    void setGpsPins(QList<MapPin> pins);
    void setFilteredPins(QList<MapPin> pins);
    // The pins of these files leave `gpsPins` and `filteredPins` in one change.
    void dropPins(const QSet<QString> &fingerprints);
    // The list beside the map as a search leaves it: its matches with the map filtered,
    // or, for an emptied field, nothing and the filter off.
    void showSearchList(QList<MapPin> pins, bool mapFiltered);
    // The next region change of the map page comes from the program, not the user.
    void suppressNextMapMove();
    // When the program last moved the map or put something over it (monotonic ms);
    // bookkeeping only, nothing on screen changes.
    void stampProgrammaticMove(qint64 monotonicMs) { m_lastProgrammaticMoveAt = monotonicMs; }
    // With `readUpTo`, the list is that of a full read up to that files.id.
    void setRecentFiles(QList<MapPin> recent, std::optional<qint64> readUpTo = std::nullopt);
    void setUnsafeFileCount(qint64 count);
    void setShowOnlyUnsafe(bool only);
    void setUnsafeFiles(QList<QVariantMap> files);
    void startGeotag(const QString &hash, const QString &name = QString(), const QString &folder = QString(),
        std::optional<qint64> createdAt = {}, std::optional<GeotagFolderScope> scope = {});

    // Thumbnails.
    void requestThumbnailsCancel();
    // Ends the countdown; the thumbnails it would have started do not start.
    void cancelThumbnailCountdown();
    void stopThumbnailRetry();
    // The controller's disposal: no thumbnail timer fires after it.
    void stopThumbnailTimers();

protected:
    MapHost &host;
    Timer mapFilterDebounce;

private:
    // The list beside the map as a refresh of the pins leaves it.
    void refilterAfterRefresh(bool textSearchActive, bool listFollowsPins);
    struct AreaStep {
        double latMin, latMax, lngMin, lngMax;
        bool isSelect;
        bool wholeWorld;
    };
    QCoro::Task<> applyFilter(AreaStep step);
    void startApplyFilter(AreaStep step);
    // Sends the banner at once, or after the panel has had 400 ms to appear.
    void showGeotagBanner(const QString &text, bool afterPanelAppears);
    void addPlacedPins(const QList<MapPin> &placed);
    void pushCompactPins();
    QCoro::Task<> placeFile(QString fingerprint, QString name, QString folder, std::optional<qint64> createdAt,
        std::optional<GeotagFolderScope> scope, double lat, double lng);
    QCoro::Task<> placeFolder(QString folder, GeotagFolderScope scope, double lat, double lng);
    void handleMoveOrZoom(const QString &type, const AreaStep &step);

    std::unique_ptr<MapWebView> m_webView;
    MapPageConfig m_pageConfig;
    Timer m_nextFrameLoad;
    Timer m_errorReload;
    Timer m_searchAfterLoad;
    Timer m_panelStep;
    Timer m_bannerStep;
    // Work that outlives a wait checks this before it touches the part.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    bool m_mapInitialized = false;
    QPointer<QObject> m_mapWebView;
    QList<MapPin> m_gpsPins;
    QList<MapPin> m_filteredPins;
    bool m_filteredFollowsGps = false;
    QList<MapPin> m_recentFiles;
    std::optional<qint64> m_pinsReadUpTo;
    std::optional<MapPin> m_selectedPin;
    bool m_showMapPanel = false;
    bool m_hideMapWebView = false;
    bool m_mapFiltered = false;
    bool m_showOnlyUnsafe = false;
    qint64 m_unsafeFileCount = 0;
    QList<QVariantMap> m_unsafeFiles;
    std::optional<QList<MapPin>> m_unsafeListItem;
    ScrollPosition m_unsafeListScroll;
    double m_areaLatMin = -90;
    double m_areaLatMax = 90;
    double m_areaLngMin = -180;
    double m_areaLngMax = 180;
    bool m_mapRegionSeen = false;
    bool m_suppressNextMapMove = false;
    std::optional<qint64> m_ignoreAreaFilterUntil;
    std::optional<qint64> m_lastProgrammaticMoveAt;
    std::optional<qint64> m_detailOpenedAt;
    bool m_geotagActive = false;
    std::optional<QString> m_geotagHash;
    QString m_geotagName;
    QString m_geotagFolder;
    std::optional<qint64> m_geotagCreatedAt;
    std::optional<GeotagFolderScope> m_geotagScope;
    QHash<QString, QString> m_copyPathCache;
    QSet<QString> m_missingThumbIds;
    std::unique_ptr<ThumbnailService> m_thumbnails;
    std::unique_ptr<PlaceSearch> m_placeSearch;
};

} // namespace corvanta
