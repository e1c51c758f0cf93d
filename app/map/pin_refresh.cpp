#include "map/pin_refresh.h"

#include <QPointer>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <numeric>
#include <vector>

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

QString homePattern()
{
    return platform::homeDirectory().left(1) + QLatin1Char('%');
}

// The refresh queries' order: newest first, of equal times the later file first.
void putInOrder(QList<MapPin> &pins, QList<qint64> &ids)
{
    std::vector<qsizetype> order(size_t(pins.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(
        order.begin(), order.end(), [&pins = std::as_const(pins), &ids = std::as_const(ids)](qsizetype a, qsizetype b) {
            if (pins[a].createdAt != pins[b].createdAt)
                return pins[a].createdAt > pins[b].createdAt;
            return ids[a] > ids[b];
        });
    QList<MapPin> sortedPins;
    QList<qint64> sortedIds;
    sortedPins.reserve(pins.size());
    sortedIds.reserve(ids.size());
    for (const qsizetype i : order) {
        sortedPins.append(std::move(pins[i]));
        sortedIds.append(ids[i]);
    }
    pins = std::move(sortedPins);
    ids = std::move(sortedIds);
}

struct PinLists {
    QList<MapPin> pins;
    QList<MapPin> recent;
    // The files.id of each, for a read that overlaps one shown before it.
    QList<qint64> pinIds;
    QList<qint64> recentIds;
    // The highest files.id when the lists were read: they hold every row up to it.
    qint64 readUpTo = 0;
};

// Both lists are made on the worker, row by row, in one job (no write comes between
// the reads): a catalogue of many files is never held as raw rows beside its pins.
QCoro::Task<PinLists> readPinLists(const SqlExecutor &db, QString home0, std::optional<qint64> after)
{
    return db.runOnWorker<PinLists>([home0 = std::move(home0), after](SqliteConnection &c) {
        PinLists out;
        const std::vector<ResultRow> top = c.select(QStringLiteral("SELECT COALESCE(MAX(id), 0) AS top FROM files"));
        out.readUpTo = top.empty() ? 0 : readOptionalColumn<qint64>(top.front(), u"top").value_or(0);
        if (!after) {
            // Most files are recent ones: room for all of them at once, not grown by doubling.
            const std::vector<ResultRow> count = c.select(QStringLiteral("SELECT COUNT(*) AS n FROM files"));
            if (!count.empty())
                out.recent.reserve(qsizetype(readOptionalColumn<qint64>(count.front(), u"n").value_or(0)));
        }
        SqlArgs args(4, SqlValue(home0));
        if (after)
            args.push_back(SqlValue(*after));
        // Most pins share a handful of volume paths: one string each.
        QSet<QString> shared;
        const auto intern = [&shared](std::optional<QString> &text) {
            if (text)
                text = *shared.insert(*text);
        };
        const auto collect
            = [&](const QString &sql, MapPin (*toPin)(const ResultRow &), QList<MapPin> &into, QList<qint64> &ids) {
                  c.prepare(sql)->forEach(args, [&](const ResultRow &row) {
                      MapPin pin = toPin(row);
                      intern(pin.scanFrom);
                      intern(pin.rootPath);
                      into.append(std::move(pin));
                      if (after)
                          ids.append(readOptionalColumn<qint64>(row, u"file_id").value_or(0));
                  });
                  // A list grown by doubling would keep up to half its room unused while shown.
                  into.squeeze();
              };
        collect(gpsPinsQuery(after.has_value()), &pinFromGpsRow, out.pins, out.pinIds);
        collect(recentFilesQuery(after.has_value()), &pinFromRecentRow, out.recent, out.recentIds);
        if (after) {
            putInOrder(out.pins, out.pinIds);
            putInOrder(out.recent, out.recentIds);
        }
        return out;
    });
}

void startCounts(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db)
{
    // The part and its host go with the controller: no count is stored after it.
    runDetached<qint64>(host.context(), countUnsafeFiles(db), [&map, &host](qint64 count) {
        if (host.homeExists())
            map.setUnsafeFileCount(count);
    });
    host.refreshTotals(db);
}

void keepAbove(QList<MapPin> &pins, const QList<qint64> &ids, qint64 mark)
{
    QList<MapPin> kept;
    for (qsizetype i = 0; i < pins.size(); ++i) {
        if (ids.value(i) > mark)
            kept.append(std::move(pins[i]));
    }
    pins = std::move(kept);
}

QList<MapPin> pagePinsOf(const MapPart &map, const QList<MapPin> &pins)
{
    // The page gets the pins (only the unsafe ones in the unsafe view).
    if (!map.showOnlyUnsafe())
        return pins;
    QList<MapPin> pagePins;
    for (const MapPin &pin : pins) {
        if (isUnsafePin(pin))
            pagePins.append(pin);
    }
    return pagePins;
}

} // namespace

QCoro::Task<> refreshPinsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db)
{
    // The part and its host go with the controller: nothing is touched once it is gone.
    QPointer<QObject> alive(host.context());
    const qint64 started = clock().monotonicMs();

    QCoro::Task<PinLists> reading = readPinLists(*db, homePattern(), std::nullopt);
    PinLists lists = co_await std::move(reading);
    const QList<MapPin> pins = std::move(lists.pins);
    const QList<MapPin> recent = std::move(lists.recent);
    log(QStringLiteral("[refreshPins] queries: %1ms").arg(clock().monotonicMs() - started));
    if (!alive)
        co_return;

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
            map.setRecentFiles(recent, lists.readUpTo);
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
        map.showRefreshedPins(pins, recent, host.textSearchActive(), follows, lists.readUpTo);
    }

    // The view stays.
    if (map.mapInitialized())
        map.runMapScript(
            QStringLiteral("map.invalidateSize(); setPins(") + pinsJsonArray(pagePinsOf(map, pins)) + QLatin1Char(')'));

    log(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti").arg(pins.size()).arg(recent.size()));
    if (!alive)
        co_return;
    startCounts(map, host, std::move(db));
}

QCoro::Task<> appendNewPinsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db)
{
    const std::optional<qint64> after = map.pinsReadUpTo();
    if (!after) {
        co_await refreshPinsFromDb(map, host, std::move(db));
        co_return;
    }
    QPointer<QObject> alive(host.context());
    QCoro::Task<PinLists> reading = readPinLists(*db, homePattern(), after);
    PinLists lists = co_await std::move(reading);
    if (!alive || !host.homeExists())
        co_return;
    // Another read shown meanwhile holds the rows up to its own mark.
    const qint64 shownUpTo = map.pinsReadUpTo().value_or(0);
    if (lists.readUpTo <= shownUpTo)
        co_return;
    if (shownUpTo > *after) {
        keepAbove(lists.pins, lists.pinIds, shownUpTo);
        keepAbove(lists.recent, lists.recentIds, shownUpTo);
    }
    const bool follows = map.filteredPinsFollowGps() || map.filteredPins().isEmpty();
    const QList<MapPin> pagePins = pagePinsOf(map, lists.pins);
    const qsizetype newPins = lists.pins.size();
    const qsizetype newRecent = lists.recent.size();
    map.showNewPins(std::move(lists.pins), std::move(lists.recent), host.textSearchActive(), follows, lists.readUpTo);
    if (map.mapInitialized() && !pagePins.isEmpty())
        map.runMapScript(QStringLiteral("addPins(") + pinsJsonArray(pagePins) + QLatin1Char(')'));
    if (newPins > 0 || newRecent > 0)
        log(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti nuovi").arg(newPins).arg(newRecent));
}

QCoro::Task<> refreshCountsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db)
{
    startCounts(map, host, db);
    // The worker answers in order: once this empty job is back, the counts are read.
    QCoro::Task<> counted = db->runOnWorker<void>([](SqliteConnection &) {});
    co_await std::move(counted);
}

} // namespace corvanta
