#include "map/pin_refresh.h"

#include <QPointer>
#include <QStringList>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "map/map_pins.h"
#include "map/pin_queries.h"
#include "platform/clock.h"
#include "platform/platform_paths.h"
#include "shell/detached.h"
#include "shell/home_controller.h"
#include "shell/home_totals.h"
#include "shell/log_service.h"

namespace corvanta {

namespace {

constexpr qint64 kPostScanWindowMs = 30'000;

QCoro::Task<> countUnsafeFiles(QPointer<HomeController> home, std::shared_ptr<const SqlExecutor> db)
{
    const std::optional<ResultRow> row = co_await selectFirstOrNull(customSelect(*db, unsafeCountQuery()));
    if (!home || !home->mounted())
        co_return;
    const qint64 count = row ? readOptionalColumn<qint64>(*row, u"cnt").value_or(0) : 0;
    home->redraw([&] { home->map().unsafeFileCount = count; });
}

// "Is gpsPins itself": the shared list, or (once a non-const access has detached
// the copy) the same pins in the same order.
bool listFollowsGps(const QList<MapPin> &filtered, const QList<MapPin> &gps)
{
    if (filtered.isEmpty() || filtered.isSharedWith(gps))
        return true;
    if (filtered.size() != gps.size())
        return false;
    for (qsizetype i = 0; i < filtered.size(); ++i) {
        if (filtered[i].id != gps[i].id)
            return false;
    }
    return true;
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QCoro::Task<> refreshPinsFromDb(HomeController &homeRef, std::shared_ptr<const SqlExecutor> db)
{
    QPointer<HomeController> home(&homeRef);
    const qint64 started = clock().monotonicMs();
    const QString home0 = platform::homeDirectory().left(1) + QLatin1Char('%');
    std::vector<SqlVariable> vars(4, SqlVariable::withString(home0));

    // Both queries run at once; the pins appear as soon as both are back.
    QCoro::Task<std::vector<ResultRow>> gpsTask = selectRows(customSelect(*db, gpsPinsQuery(), vars));
    QCoro::Task<std::vector<ResultRow>> recentTask = selectRows(customSelect(*db, recentFilesQuery(), vars));
    const std::vector<ResultRow> gpsRows = co_await std::move(gpsTask);
    const std::vector<ResultRow> recentRows = co_await std::move(recentTask);
    log(QStringLiteral("[refreshPins] queries: %1ms").arg(clock().monotonicMs() - started));
    if (!home)
        co_return;

    QList<MapPin> pins;
    pins.reserve(qsizetype(gpsRows.size()));
    for (const ResultRow &row : gpsRows)
        pins.append(pinFromGpsRow(row));
    QList<MapPin> recent;
    recent.reserve(qsizetype(recentRows.size()));
    for (const ResultRow &row : recentRows)
        recent.append(pinFromRecentRow(row));

    MapPart &map = home->map();
    if (pins.isEmpty() && recent.isEmpty() && (!map.gpsPins.isEmpty() || !map._recentFiles.isEmpty())) {
        log(QStringLiteral("[refreshPins] DB restituisce vuoto totale con dati esistenti — skip transitorio"));
        co_return;
    }
    const std::optional<qint64> endedAt = home->volumes().lastScanEndedAt;
    const bool postScan = endedAt && (clock().monotonicMs() - *endedAt) / 1000 < kPostScanWindowMs / 1000;
    const bool scanning = home->volumes().scanning;
    if (pins.isEmpty() && !map.gpsPins.isEmpty() && (scanning || postScan)) {
        log(QStringLiteral("[refreshPins] GPS vuoto (scanning=%1 postScan=%2) — pin preservati")
                .arg(boolText(scanning), boolText(postScan)));
        if (!recent.isEmpty() && home->mounted())
            home->redraw([&] { map._recentFiles = recent; });
        co_return;
    }
    const bool follows = listFollowsGps(map.filteredPins, map.gpsPins);

    if (home->mounted()) {
        QStringList top;
        for (qsizetype i = 0; i < recent.size() && i < 5; ++i) {
            const QString date = pinDateText(recent[i]);
            top.append(recent[i].name + QLatin1Char('@') + (date.isEmpty() ? QStringLiteral("null") : date));
        }
        log(QStringLiteral("[refreshPins] top5 _recentFiles dopo update: ") + top.join(QStringLiteral(", ")));
        const bool textSearch = home->search().textSearchActive;
        home->redraw([&] {
            map.gpsPins = pins;
            map._recentFiles = recent;
            if (map.showOnlyUnsafe) {
                QList<MapPin> unsafe;
                for (const MapPin &pin : std::as_const(pins)) {
                    if (isUnsafePin(pin))
                        unsafe.append(pin);
                }
                map.filteredPins = unsafe;
            } else if (!textSearch) {
                if (map.mapFiltered) {
                    QList<MapPin> inside;
                    for (const MapPin &pin : std::as_const(pins)) {
                        if (isInMapArea(pin, map))
                            inside.append(pin);
                    }
                    map.filteredPins = inside;
                } else if (follows) {
                    // The same list, so later refreshes see that it follows.
                    map.filteredPins = map.gpsPins;
                }
            }
        });
    }

    // The page gets the pins (only the unsafe ones in the unsafe view); the view stays.
    QList<MapPin> pagePins;
    for (const MapPin &pin : std::as_const(pins)) {
        if (!map.showOnlyUnsafe || isUnsafePin(pin))
            pagePins.append(pin);
    }
    if (map.mapInitialized)
        map.runMapScript(QStringLiteral("map.invalidateSize(); setPins(") + pinsJsonArray(pagePins) + QLatin1Char(')'));

    log(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti").arg(pins.size()).arg(recent.size()));
    if (!home)
        co_return;
    runDetached(countUnsafeFiles(home, db));
    homeTotals(*home, db);
}

} // namespace corvanta
