#include "map/pin_refresh.h"

#include <QPointer>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <vector>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "map/page_call.h"
#include "map/pin_queries.h"
#include "platform/clock.h"
#include "platform/platform_paths.h"
#include "volumes/volumes_part.h"

namespace corvanta {

namespace {

constexpr qint64 kPostScanWindowMs = 30'000;
// Changed files read again per worker job: their pins and the old ones are held together
// only a part at a time.
constexpr qsizetype kChangedPinsPerRead = 5000;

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
void putInOrder(QList<MapPin> &pins)
{
    std::sort(pins.begin(), pins.end(), [](const MapPin &a, const MapPin &b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt > b.createdAt;
        return a.fileId > b.fileId;
    });
}

struct PinLists {
    QList<MapPin> pins;
    QList<MapPin> recent;
    // The highest files.id when the lists were read: a read of all or of the newer files
    // holds every row up to it.
    qint64 readUpTo = 0;
};

// Both lists are made on the worker, row by row, in one job (no write comes between
// the reads): a catalogue of many files is never held as raw rows beside its pins.
// `rowsArgument` is the argument of `rows` (none for all of them).
QCoro::Task<PinLists> readPinLists(const SqlExecutor &db, QString home0, PinRows rows, SqlValue rowsArgument = {})
{
    return db.runOnWorker<PinLists>([home0 = std::move(home0), rows, rowsArgument](SqliteConnection &c) {
        PinLists out;
        const std::vector<ResultRow> top = c.select(QStringLiteral("SELECT COALESCE(MAX(id), 0) AS top FROM files"));
        out.readUpTo = top.empty() ? 0 : readOptionalColumn<qint64>(top.front(), u"top").value_or(0);
        if (rows == PinRows::All) {
            // Most files are recent ones: room for all of them at once, not grown by doubling.
            const std::vector<ResultRow> count = c.select(QStringLiteral("SELECT COUNT(*) AS n FROM files"));
            if (!count.empty())
                out.recent.reserve(qsizetype(readOptionalColumn<qint64>(count.front(), u"n").value_or(0)));
        }
        SqlArgs args(4, SqlValue(home0));
        if (rows != PinRows::All)
            args.push_back(rowsArgument);
        // Most pins share a handful of volume paths: one string each.
        QSet<QString> shared;
        const auto intern = [&shared](std::optional<QString> &text) {
            if (text)
                text = *shared.insert(*text);
        };
        const auto collect = [&](const QString &sql, MapPin (*toPin)(const ResultRow &), QList<MapPin> &into) {
            c.prepare(sql)->forEach(args, [&](const ResultRow &row) {
                MapPin pin = toPin(row);
                intern(pin.scanFrom);
                intern(pin.rootPath);
                into.append(std::move(pin));
            });
            // A list grown by doubling would keep up to half its room unused while shown.
            into.squeeze();
        };
        collect(gpsPinsQuery(rows), &pinFromGpsRow, out.pins);
        collect(recentFilesQuery(rows), &pinFromRecentRow, out.recent);
        if (rows != PinRows::All) {
            putInOrder(out.pins);
            putInOrder(out.recent);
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

void keepAbove(QList<MapPin> &pins, qint64 mark)
{
    pins.removeIf([mark](const MapPin &pin) { return pin.fileId <= mark; });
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

    QCoro::Task<PinLists> reading = readPinLists(*db, homePattern(), PinRows::All);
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
            QStringLiteral("map.invalidateSize(); ") + pageCall(QStringLiteral("setPins"), pinsJsonArray(pagePinsOf(map, pins))));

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
    QCoro::Task<PinLists> reading = readPinLists(*db, homePattern(), PinRows::Newer, SqlValue(*after));
    PinLists lists = co_await std::move(reading);
    if (!alive || !host.homeExists())
        co_return;
    // Another read shown meanwhile holds the rows up to its own mark.
    const qint64 shownUpTo = map.pinsReadUpTo().value_or(0);
    if (lists.readUpTo <= shownUpTo)
        co_return;
    if (shownUpTo > *after) {
        keepAbove(lists.pins, shownUpTo);
        keepAbove(lists.recent, shownUpTo);
    }
    const bool follows = map.filteredPinsFollowGps() || map.filteredPins().isEmpty();
    const QList<MapPin> pagePins = pagePinsOf(map, lists.pins);
    const qsizetype newPins = lists.pins.size();
    const qsizetype newRecent = lists.recent.size();
    map.showNewPins(std::move(lists.pins), std::move(lists.recent), host.textSearchActive(), follows, lists.readUpTo);
    if (map.mapInitialized() && !pagePins.isEmpty())
        map.runMapScript(pageCall(QStringLiteral("addPins"), pinsJsonArray(pagePins)));
    if (newPins > 0 || newRecent > 0)
        log(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti nuovi").arg(newPins).arg(newRecent));
}

QCoro::Task<> refreshChangedPinsFromDb(
    MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db, QList<qint64> fileIds)
{
    if (!map.pinsReadUpTo()) {
        co_await refreshPinsFromDb(map, host, std::move(db));
        co_return;
    }
    QPointer<QObject> alive(host.context());
    std::sort(fileIds.begin(), fileIds.end());
    fileIds.erase(std::unique(fileIds.begin(), fileIds.end()), fileIds.end());
    qsizetype pins = 0;
    qsizetype recent = 0;
    for (qsizetype from = 0; from < fileIds.size(); from += kChangedPinsPerRead) {
        const QList<qint64> part = fileIds.mid(from, kChangedPinsPerRead);
        QStringList listed;
        listed.reserve(part.size());
        for (const qint64 id : part)
            listed.append(QString::number(id));
        const SqlValue argument(QString(QLatin1Char('[') + listed.join(QLatin1Char(',')) + QLatin1Char(']')));
        QCoro::Task<PinLists> reading = readPinLists(*db, homePattern(), PinRows::Listed, argument);
        PinLists lists = co_await std::move(reading);
        if (!alive || !host.homeExists())
            co_return;
        // Files above the shown lists' mark join them with the next read of new files, as
        // they are then.
        const qint64 shownUpTo = map.pinsReadUpTo().value_or(0);
        QSet<qint64> changed;
        for (const qint64 id : part) {
            if (id <= shownUpTo)
                changed.insert(id);
        }
        if (changed.isEmpty())
            continue;
        const auto above = [shownUpTo](const MapPin &pin) { return pin.fileId > shownUpTo; };
        lists.pins.removeIf(above);
        lists.recent.removeIf(above);
        pins += lists.pins.size();
        recent += lists.recent.size();
        const bool follows = map.filteredPinsFollowGps() || map.filteredPins().isEmpty();
        map.showChangedPins(changed, std::move(lists.pins), std::move(lists.recent), host.textSearchActive(), follows);
    }
    if (map.mapInitialized())
        map.runMapScript(pageCall(QStringLiteral("setPins"), pinsJsonArray(pagePinsOf(map, map.gpsPins()))));
    log(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti riletti").arg(pins).arg(recent));
}

QCoro::Task<> refreshCountsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db)
{
    startCounts(map, host, db);
    // The worker answers in order: once this empty job is back, the counts are read.
    QCoro::Task<> counted = db->runOnWorker<void>([](SqliteConnection &) {});
    co_await std::move(counted);
}

} // namespace corvanta
