#include "map/pin_refresh.h"

#include <QPointer>
#include <QStringList>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "map/pin_queries.h"
#include "platform/clock.h"
#include "platform/platform_paths.h"
#include "volumes/volumes_part.h"

namespace corvanta {

namespace {

constexpr qint64 kPostScanWindowMs = 30'000;

QCoro::Task<qint64> countUnsafeFiles(std::shared_ptr<const SqlExecutor> db)
{
    const std::optional<ResultRow> row = co_await selectFirstOrNull(customSelect(*db, unsafeCountQuery()));
    co_return row ? readOptionalColumn<qint64>(*row, u"cnt").value_or(0) : 0;
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QCoro::Task<> refreshPinsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db)
{
    // The part and its host go with the controller; nothing is touched once it is gone.
    QPointer<QObject> alive(host.context());
    const qint64 started = clock().monotonicMs();
    const QString home0 = platform::homeDirectory().left(1) + QLatin1Char('%');
    std::vector<SqlVariable> vars(4, SqlVariable::withString(home0));

    // Both queries run at once; the pins appear as soon as both are back.
    QCoro::Task<std::vector<ResultRow>> gpsTask = selectRows(customSelect(*db, gpsPinsQuery(), vars));
    QCoro::Task<std::vector<ResultRow>> recentTask = selectRows(customSelect(*db, recentFilesQuery(), vars));
    const std::vector<ResultRow> gpsRows = co_await std::move(gpsTask);
    const std::vector<ResultRow> recentRows = co_await std::move(recentTask);
    log(QStringLiteral("[refreshPins] queries: %1ms").arg(clock().monotonicMs() - started));
    if (!alive)
        co_return;

    QList<MapPin> pins;
    pins.reserve(qsizetype(gpsRows.size()));
    for (const ResultRow &row : gpsRows)
        pins.append(pinFromGpsRow(row));
    QList<MapPin> recent;
    recent.reserve(qsizetype(recentRows.size()));
    for (const ResultRow &row : recentRows)
        recent.append(pinFromRecentRow(row));

    if (pins.isEmpty() && recent.isEmpty() && (!map.gpsPins().isEmpty() || !map._recentFiles().isEmpty())) {
        log(QStringLiteral("[refreshPins] DB restituisce vuoto totale con dati esistenti — skip transitorio"));
        co_return;
    }
    const std::optional<qint64> endedAt = host.volumes().lastScanEndedAt();
    const bool postScan = endedAt && (clock().monotonicMs() - *endedAt) / 1000 < kPostScanWindowMs / 1000;
    const bool scanning = host.volumes().scanning();
    if (pins.isEmpty() && !map.gpsPins().isEmpty() && (scanning || postScan)) {
        log(QStringLiteral("[refreshPins] GPS vuoto (scanning=%1 postScan=%2) — pin preservati")
                .arg(boolText(scanning), boolText(postScan)));
        if (!recent.isEmpty() && host.homeExists())
            map.setRecentFiles(recent);
        co_return;
    }
    // "gpsPins itself" is the part's own flag; an empty list follows as well.
    const bool follows = map.filteredPinsFollowGps() || map.filteredPins().isEmpty();

    if (host.homeExists()) {
        QStringList top;
        for (qsizetype i = 0; i < recent.size() && i < 5; ++i) {
            const QString date = pinDateText(recent[i]);
            top.append(recent[i].name + QLatin1Char('@') + (date.isEmpty() ? QStringLiteral("null") : date));
        }
        log(QStringLiteral("[refreshPins] top5 _recentFiles dopo update: ") + top.join(QStringLiteral(", ")));
        map.showRefreshedPins(pins, recent, host.textSearchActive(), follows);
    }

    // The page gets the pins (only the unsafe ones in the unsafe view); the view stays.
    QList<MapPin> pagePins;
    for (const MapPin &pin : std::as_const(pins)) {
        if (!map.showOnlyUnsafe() || isUnsafePin(pin))
            pagePins.append(pin);
    }
    if (map.mapInitialized())
        map.runMapScript(QStringLiteral("map.invalidateSize(); setPins(") + pinsJsonArray(pagePins) + QLatin1Char(')'));

    log(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti").arg(pins.size()).arg(recent.size()));
    if (!alive)
        co_return;
    // The part and its host go with the controller: no count is stored after it.
    runDetached<qint64>(host.context(), countUnsafeFiles(db), [&map, &host](qint64 count) {
        if (host.homeExists())
            map.setUnsafeFileCount(count);
    });
    host.refreshTotals(db);
}

} // namespace corvanta
