// The bridge between the map page and the application: the web view, the page's
// messages and the area filter.
#include <QFileInfo>

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "catalogue/sql_value.h"
#include "core/detached.h"
#include "core/geo_position.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "map/area_queries.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "map/map_web_view.h"
#include "platform/platform_paths.h"
#include "volumes/volumes_part.h"

namespace corvanta {

namespace {

// Each further move or zoom restarts this wait, so moves at 0, 300 and 900 ms lead to one filter
// run, at 1700 ms, with the bounds of the last.
constexpr qint64 kFilterDebounceMs = 800;
constexpr qint64 kDetailRecentMs = 2000;
constexpr qint64 kErrorReloadMs = 2000;
constexpr qint64 kSearchAfterLoadMs = 300;

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// A bound of a message: a number, whole or real; anything else drops the message.
double boundOf(const nlohmann::json &message, const char *key)
{
    const nlohmann::json &value = message.at(key);
    // A missing key throws in at() and a value such as "45" in quotes throws here;
    // handleMapMessage catches both.
    if (!value.is_number())
        throw std::invalid_argument(key);
    return value.get<double>();
}

bool inBounds(const MapPin &pin, double latMin, double latMax, double lngMin, double lngMax)
{
    // The edges count as inside. A pin with a NaN coordinate fails the comparisons and is never
    // inside.
    return latMin <= pin.lat && pin.lat <= latMax && lngMin <= pin.lng && pin.lng <= lngMax;
}

} // namespace

// The limit is a time on the monotonic clock. Until it is reached, applyFilter lists the whole
// search result whatever the map shows; without a value the area counts at once. The catalogue
// query for an area does not look at it.
void MapPart::setIgnoreAreaFilterUntil(std::optional<qint64> until)
{
    m_ignoreAreaFilterUntil = until;
}

// The tile address comes from the environment, else from the setting, else from the default. The
// page settings must be complete before loadMapPage, because they are written into the HTML text
// and a page already loaded does not see later changes.
QCoro::Task<> MapPart::initMapView()
{
    log(QStringLiteral("Inizializzazione mappa..."));
    std::weak_ptr<bool> alive = m_alive;

    QString tileUrl = QString::fromLocal8Bit(qgetenv("CORVANTA_MAP_TILE_URL"));
    if (tileUrl.isEmpty()) {
        if (std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase()) {
            try {
                QCoro::Task<std::optional<QString>> read
                    = settingsGet(*db, settingsKey::mapTileUrl, settingsKey::localDevice);
                tileUrl = (co_await std::move(read)).value_or(QString());
            } catch (...) {
                // An unreadable setting leaves the default tiles.
            }
            // Stands after the try block so that it also covers a failed read: the part may have
            // gone during the wait, and the lines below write its members.
            if (alive.expired())
                co_return;
        }
    }
    m_pageConfig.tileUrl = tileUrl.isEmpty() ? defaultMapTileUrl() : tileUrl;
    m_pageConfig.thumbnailPort = host.thumbnailPort();

    // A second call keeps the view and its connections; the settings just stored take effect at
    // the next load.
    if (m_webView)
        co_return;
    m_webView = makeMapWebView();
    // Without a web view the part still works: loadMapPage and runMapScript test the pointer and
    // do nothing.
    if (!m_webView)
        co_return;
    m_mapWebView = m_webView.get();
    MapWebView *view = m_webView.get();
    // The view is also the context object of these connections, so the lambdas, which hold this
    // part's pointer, are not called once the view is gone.
    QObject::connect(view, &MapWebView::finished, view, [this](const QString &address) { onMapPageFinished(address); });
    QObject::connect(view, &MapWebView::error, view,
        [this](int code, const QString &description) { onMapResourceError(code, description); });
    QObject::connect(
        view, &MapWebView::message, view, [this](const QString &text) { runDetached(handleMapMessage(text)); });

    loadMapPage();
    m_nextFrameLoad.startSingleShot(0, [this] {
        if (host.homeExists())
            loadMapPage();
    });
}

void MapPart::loadMapPage()
{
    if (!m_webView)
        return;
    // The HTML is built anew at each load, so a reload picks up the current settings.
    m_webView->load(mapPageHtml(m_pageConfig));
}

// A script sent while there is no view is dropped, not kept for later.
void MapPart::runMapScript(const QString &script)
{
    if (m_webView)
        m_webView->run(script);
}

// Takes its text by value because the coroutine runs detached and can outlive the signal's
// argument. A "pin" message selects and opens a file, a "geotag" message places a point, and other
// types must carry the four bounds of an area. The two awaited calls sit inside the try block, so
// an exception from them ends the message quietly too.
QCoro::Task<> MapPart::handleMapMessage(QString text)
{
    // Malformed messages are dropped without a trace.
    QString type;
    AreaStep step{};
    try {
        const nlohmann::json message = nlohmann::json::parse(text.toStdString());
        if (!message.is_object())
            co_return;
        const auto typeIt = message.find("type");
        // A message whose type is missing or is not a string counts as a select.
        type = typeIt != message.end() && typeIt->is_string() ? QString::fromStdString(typeIt->get<std::string>())
                                                              : QStringLiteral("select");

        if (type == QLatin1String("pin")) {
            const auto idIt = message.find("id");
            const QString id = idIt != message.end() && idIt->is_string()
                ? QString::fromStdString(idIt->get<std::string>())
                : QString();
            if (id.isEmpty())
                co_return;
            // The pin is copied, since the lists it is found in may change while the file is being
            // opened. The GPS pins are searched first, the recent files only when those have no
            // match.
            std::optional<MapPin> found;
            for (const MapPin &pin : m_gpsPins) {
                if (pin.id == id) {
                    found = pin;
                    break;
                }
            }
            if (!found) {
                for (const MapPin &pin : m_recentFiles) {
                    if (pin.id == id) {
                        found = pin;
                        break;
                    }
                }
            }
            if (found && host.homeExists()) {
                // The time and the flag are set before the selection changes, so a map move that
                // follows the click finds them in place and does not close the detail again.
                m_detailOpenedAt = clock().monotonicMs();
                m_suppressNextMapMove = true;
                applyChange(host, [&] { m_selectedPin = found; });
            }
            // Reached without a match as well: the id is then looked up in the catalogue alone,
            // and no pin is selected.
            QCoro::Task<> open = openFileById(id);
            co_await std::move(open);
            co_return;
        }

        if (type == QLatin1String("geotag")) {
            const double lat = boundOf(message, "lat");
            const double lng = boundOf(message, "lng");
            // A point off the globe places nothing.
            if (!isLatitude(lat) || !isLongitude(lng))
                co_return;
            QCoro::Task<> picked = onGeotagPicked(lat, lng);
            co_await std::move(picked);
            co_return;
        }

        step.latMin = boundOf(message, "latMin");
        step.latMax = boundOf(message, "latMax");
        step.lngMin = boundOf(message, "lngMin");
        step.lngMax = boundOf(message, "lngMax");
    } catch (...) {
        co_return;
    }
    // Fixed before the first-message test because a select is exempt from it: it passes even as
    // the first message and leaves m_mapRegionSeen unset, so the first move after it is still the
    // one dropped.
    step.isSelect = type == QLatin1String("select");
    const bool moveOrZoom = type == QLatin1String("move") || type == QLatin1String("zoom");

    if (!m_mapRegionSeen && !step.isSelect) {
        // The first region change of the run only says the page is there.
        m_mapRegionSeen = true;
        co_return;
    }
    // The tolerance is a tenth of a degree: -90 to 90 by -180 to 180 is the whole world, while a
    // latMin of -85 makes it an area, and the list then counts as filtered.
    step.wholeWorld = step.latMin <= -89.9 && step.latMax >= 89.9 && step.lngMin <= -179.9 && step.lngMax >= 179.9;
    if (!moveOrZoom) {
        // A select, or another type that carries bounds, filters at once, without the debounce.
        startApplyFilter(step);
        co_return;
    }
    handleMoveOrZoom(type, step);
}

void MapPart::handleMoveOrZoom(const QString &type, const AreaStep &step)
{
    const qint64 now = clock().monotonicMs();
    // The log shows -1 when no detail has been opened yet.
    const qint64 sinceDetail = m_detailOpenedAt ? now - *m_detailOpenedAt : -1;
    const QString selectedName = m_selectedPin ? m_selectedPin->name : QStringLiteral("null");
    log(QStringLiteral("[MAP] %1 event — selectedPin=%2 sinceDetail=%3ms suppress=%4")
            .arg(type, selectedName)
            .arg(sinceDetail)
            .arg(boolText(m_suppressNextMapMove)));
    // The flag swallows a single event. It returns before the detail, the browser and the debounce
    // are touched, so a filter run already waiting still takes place.
    if (m_suppressNextMapMove) {
        log(QStringLiteral("[MAP] %1 sopresso da _suppressNextMapMove").arg(type));
        m_suppressNextMapMove = false;
        return;
    }
    // With a detail opened at 10000 ms, a move at 11500 ms leaves it open and one at 12000 ms may
    // close it.
    const bool detailRecent = m_detailOpenedAt && now - *m_detailOpenedAt < kDetailRecentMs;
    // A detail reached from the unsafe list stays open while the map moves, as does one shown with
    // the panel hidden.
    if (m_selectedPin && !detailRecent && m_showMapPanel && !m_unsafeListItem) {
        log(QStringLiteral("[MAP] %1 chiude dettaglio (sinceDetail=%2ms > 2000)").arg(type).arg(sinceDetail));
        applyChange(host, [this] { m_selectedPin.reset(); });
    }
    // The browser's own rule decides (open, and not a move the application made).
    host.closeBrowserOnMapMove();
    mapFilterDebounce.stop();
    // The step is captured by value, so the timer filters by the bounds of the event that started
    // it.
    mapFilterDebounce.startSingleShot(kFilterDebounceMs, [this, step] { startApplyFilter(step); });
}

void MapPart::startApplyFilter(AreaStep step)
{
    runDetached(applyFilter(step));
}

// Has two paths. During a text search it narrows the results in memory and finishes without
// waiting; otherwise it queries the catalogue, and whatever it learned before that wait has to be
// checked again afterwards.
QCoro::Task<> MapPart::applyFilter(AreaStep step)
{
    if (!host.homeExists())
        co_return;
    std::weak_ptr<bool> alive = m_alive;
    // The area is remembered before the paths part, so it is kept even when a search is active or
    // the catalogue is not open.
    m_areaLatMin = step.latMin;
    m_areaLatMax = step.latMax;
    m_areaLngMin = step.lngMin;
    m_areaLngMax = step.lngMax;

    if (host.textSearchActive()) {
        const std::optional<qint64> until = m_ignoreAreaFilterUntil;
        const QList<MapPin> results = host.searchResults();
        // With a limit of 5000, a run at 4999 ms lists all results and one at 5000 ms narrows
        // them.
        if (!m_suppressNextMapMove && (!until || clock().monotonicMs() >= *until)) {
            QList<MapPin> inArea;
            QList<MapPin> withoutPosition;
            for (const MapPin &pin : results) {
                const bool positioned = !std::isnan(pin.lat) && !std::isnan(pin.lng);
                // The point 0, 0 counts as no position, like a NaN coordinate.
                if (!positioned || (pin.lat == 0 && pin.lng == 0))
                    withoutPosition.append(pin);
                else if (pin.lat != 0 && inBounds(pin, step.latMin, step.latMax, step.lngMin, step.lngMax))
                    inArea.append(pin);
            }
            // Panning to an empty area does not empty the list. Of ten results with three in the
            // area and two without a position, the list shows five and the map three; with none in
            // the area the list shows all ten and the map no pins.
            const QList<MapPin> shown = inArea.isEmpty() ? results : inArea + withoutPosition;
            runMapScript(QStringLiteral("setPins(") + pinsJsonArray(inArea) + QLatin1Char(')'));
            applyChange(host, [&] {
                m_filteredPins = shown;
                m_filteredFollowsGps = false;
            });
        } else {
            // The suppression is used up here, and the pins on the page stay as they are.
            m_suppressNextMapMove = false;
            applyChange(host, [&] {
                m_filteredPins = results;
                m_filteredFollowsGps = false;
            });
        }
        co_return;
    }

    // Cleared before the query on purpose: if the flag is set again further down, a pin was
    // clicked or the like while the query ran.
    m_suppressNextMapMove = false;
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    // The order must match the placeholders of areaPinsQuery. The closing percent sign turns the
    // home directory into a prefix pattern.
    std::vector<SqlVariable> vars{
        SqlVariable::withString(platform::homeDirectory() + QLatin1Char('%')),
        SqlVariable::withReal(step.latMin),
        SqlVariable::withReal(step.latMax),
        SqlVariable::withReal(step.lngMin),
        SqlVariable::withReal(step.lngMax),
    };
    QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, areaPinsQuery(), std::move(vars)));
    const std::vector<ResultRow> rows = co_await std::move(query);
    if (alive.expired())
        co_return;
    QList<MapPin> list;
    list.reserve(qsizetype(rows.size()));
    for (const ResultRow &row : rows)
        list.append(mapAreaRowToPin(row));

    if (host.homeExists()) {
        // Read again because a search may have begun during the query. The value is kept from
        // before endTextSearch, so the branches below still know that one was running.
        const bool searching = host.textSearchActive();
        if (!step.isSelect && !m_suppressNextMapMove && searching)
            host.endTextSearch();
        applyChange(host, [&] {
            // A move or zoom replaces the list, having ended any search. If a suppression arrived
            // during the query, or the step is a select, a running search keeps its list.
            if (!step.isSelect) {
                if (!m_suppressNextMapMove) {
                    m_filteredPins = list;
                    m_filteredFollowsGps = false;
                    m_mapFiltered = !step.wholeWorld;
                } else {
                    m_suppressNextMapMove = false;
                    if (!searching) {
                        m_filteredPins = list;
                        m_filteredFollowsGps = false;
                        m_mapFiltered = !step.wholeWorld;
                    }
                }
            } else if (!searching) {
                m_filteredPins = list;
                m_filteredFollowsGps = false;
                m_mapFiltered = !step.wholeWorld;
            }
        });
    }
    runMapScript(QStringLiteral("setPins(") + pinsJsonArray(list) + QLatin1Char(')'));
    log(QStringLiteral("[applyFilter] setPins %1 pin → mappa").arg(list.size()));
    // Detached, so the thumbnails do not hold up the end of the filter run.
    runDetached(pregenerateVisibleThumbnails(list));
}

// Tries the copies in the order the query returns them and opens the first that exists on disk, so
// a file on an absent volume gives way to another copy. If none exists, nothing opens.
QCoro::Task<> MapPart::openFileById(QString fingerprint)
{
    std::weak_ptr<bool> alive = m_alive;
    try {
        std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
        if (!db)
            co_return;
        std::vector<SqlVariable> vars{
            SqlVariable::withString(fingerprint),
            SqlVariable::withString(platform::homeDirectory() + QLatin1Char('%')),
        };
        QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, fileCopiesQuery(), std::move(vars)));
        const std::vector<ResultRow> rows = co_await std::move(query);
        if (alive.expired())
            co_return;
        for (const ResultRow &row : rows) {
            // The volume roots are asked for after the query's wait, so they are the current ones.
            const QString full = absoluteCopyPath(readOptionalColumn<QString>(row, u"path").value_or(QString()),
                readOptionalColumn<QString>(row, u"scan_from"), readOptionalColumn<QString>(row, u"root_path"),
                readOptionalColumn<qint64>(row, u"vol_id"), host.volumes()._volumeRoots());
            if (QFileInfo::exists(full)) {
                QCoro::Task<> open = host.openWithSystem(full);
                co_await std::move(open);
                co_return;
            }
        }
    } catch (...) {
        // Failures end here in the log; callers see a normal return.
        log(QStringLiteral("openFileById error: ") + describeException(std::current_exception()));
    }
}

void MapPart::onMapPageFinished(const QString &)
{
    log(QStringLiteral("[MAP] onPageFinished — selectedPin=%1 scanning=%2")
            .arg(m_selectedPin ? m_selectedPin->name : QStringLiteral("null"), boolText(host.volumes().scanning())));
    std::weak_ptr<bool> alive = m_alive;
    // The lambda captures nothing and takes its values as parameters: the lambda object is gone
    // when this method returns, while the coroutine frame keeps its parameters across the wait.
    auto afterRefresh = [](MapPart *self, std::weak_ptr<bool> alive) -> QCoro::Task<> {
        QCoro::Task<> refresh = self->_refreshPinsFromDb();
        co_await std::move(refresh);
        if (alive.expired() || !self->host.homeExists())
            co_return;
        const QString text = self->host.searchFieldText().trimmed();
        if (text.isEmpty())
            co_return;
        // A reload keeps the search that was shown.
        self->m_searchAfterLoad.startSingleShot(kSearchAfterLoadMs, [self, text] {
            // The text is the one read after the refresh, even if the field changes during the
            // delay. The false argument rules out the place lookup.
            if (self->host.homeExists())
                runDetached(self->host.runSearch(text, false));
        });
    };
    runDetached(afterRefresh(this, alive));
}

void MapPart::onMapResourceError(int code, const QString &description)
{
    log(QStringLiteral("WebView error [%1]: %2").arg(code).arg(description));
    if (!host.homeExists())
        return;
    // The home screen is tested now and again after the delay, since it can close in between.
    m_errorReload.startSingleShot(kErrorReloadMs, [this] {
        if (host.homeExists())
            loadMapPage();
    });
}

} // namespace corvanta
