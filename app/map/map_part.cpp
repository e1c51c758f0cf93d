/*
 * Applies changes to the map's pin lists, filter flags and selection, and passes catalogue reads,
 * thumbnail work and place lookups on to their helpers. A setter packs its assignments into one
 * lambda for applyChange, so fields that belong together change under a single call. The catalogue
 * reads fetch the database from the host and do nothing while there is none. Three pieces of state
 * must stay in step: m_gpsPins, m_filteredPins and m_filteredFollowsGps, which decides which of
 * the two lists filteredPins() returns. The merging code relies on the lists being sorted newest
 * first.
 */
#include "map/map_part.h"

#include <functional>

#include "catalogue/catalogue_database.h"
#include "core/path_service.h"
#include "map/map_host.h"
#include "map/map_pins.h"
#include "map/map_web_view.h"
#include "map/pin_refresh.h"
#include "map/shown_path.h"
#include "map/place_search.h"
#include "volumes/volumes_part.h"

namespace corvanta {

MapPart::MapPart(MapHost &host)
    : host(host)
    , m_thumbnails(std::make_unique<ThumbnailService>(host.thumbnailHost()))
    , m_placeSearch(std::make_unique<PlaceSearch>(*this, host))
{
    // Area pins carry stored paths: the visible-area run finds each file's copy the way
    // the grid does before it judges the path.
    m_thumbnails->setPathResolver([this](MapPin pin) { return resolveLiveCopy(std::move(pin)); });
}

// Looks for the file in two steps: the path the grid would show, and, if nothing stands there, a
// reachable copy found by fingerprint. An empty result means that neither was found.
QCoro::Task<QString> MapPart::resolveLiveCopy(MapPin pin)
{
    // Taken before the first wait, because the part may be destroyed while this coroutine is
    // suspended and m_alive could then no longer be read.
    std::weak_ptr<bool> alive = m_alive;
    // Copied out first, since the next call moves the pin away and the fingerprint is needed for
    // the second lookup.
    const QString fingerprint = pin.id;
    QCoro::Task<QString> resolving = resolveShownPath(std::move(pin));
    const QString shown = co_await std::move(resolving);
    // The expiry test has to come first: once the part is gone, the path is returned without a
    // disk check and no further member is called.
    if (alive.expired() || existsOnDisk(shown))
        co_return shown;
    QCoro::Task<std::optional<QString>> finding = findReachableCopy(fingerprint);
    const std::optional<QString> copy = co_await std::move(finding);
    co_return copy.value_or(QString());
}

MapPart::~MapPart()
{
    // The view goes first: nothing it reports may reach a half-destroyed part.
    if (m_webView) {
        // Members are destroyed in reverse order of declaration, so without this the view would
        // outlive the pin lists, the thumbnail service and the place search, which are declared
        // after it. Disconnecting before the reset also silences signals sent during the view's
        // own destruction.
        QObject::disconnect(m_webView.get(), nullptr, nullptr, nullptr);
        m_webView.reset();
    }
}

QObject *MapPart::uiContext() const
{
    return host.uiContext();
}

QCoro::Task<> MapPart::_refreshPinsFromDb()
{
    // Before the catalogue is open there is nothing to read.
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    co_await refreshPinsFromDb(*this, host, std::move(db));
}

QCoro::Task<> MapPart::_appendNewPinsFromDb()
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    co_await appendNewPinsFromDb(*this, host, std::move(db));
}

QCoro::Task<> MapPart::_refreshChangedPinsFromDb(QList<qint64> fileIds)
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    co_await refreshChangedPinsFromDb(*this, host, std::move(db), std::move(fileIds));
}

QCoro::Task<> MapPart::_refreshCountsFromDb()
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    co_await refreshCountsFromDb(*this, host, std::move(db));
}

QString MapPart::resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const
{
    // An empty stored path stays empty instead of being combined with a scan folder or volume root
    // into a path that looks real.
    if (path.isEmpty())
        return {};
    return absoluteCopyPath(path, scanFrom, rootPath, volumeId, host.volumes()._volumeRoots());
}

void MapPart::pushPinsToMap()
{
    // With no pins no script is sent, so this call does not clear what the page shows. A list
    // whose pins all lack a position still sends "updatePins([])".
    if (m_gpsPins.isEmpty())
        return;
    runMapScript(QStringLiteral("updatePins(") + pinsJsonArray(m_gpsPins) + QLatin1Char(')'));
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
    applyChange(host, [this] { m_thumbnails->bumpThumbRefresh(); });
}

QCoro::Task<> MapPart::mergePlaceResults(QString q, qint64 generation, QList<MapPin> gps)
{
    // Not a coroutine itself: it hands on the task of the place search, which this part owns.
    return m_placeSearch->mergePlaceResults(std::move(q), generation, std::move(gps));
}

void MapPart::markMapInitialized()
{
    applyChange(host, [this] { m_mapInitialized = true; });
}

void MapPart::setHideMapWebView(bool hidden)
{
    applyChange(host, [this, hidden] { m_hideMapWebView = hidden; });
}

void MapPart::setShowMapPanel(bool shown)
{
    applyChange(host, [this, shown] { m_showMapPanel = shown; });
}

void MapPart::selectPin(std::optional<MapPin> pin)
{
    // The lambda holds the parameter by reference, so it has to run before applyChange returns.
    // The same goes for the other setters that capture by reference.
    applyChange(host, [this, &pin] { m_selectedPin = std::move(pin); });
}

void MapPart::showRefreshedPins(QList<MapPin> pins, QList<MapPin> recent, bool textSearchActive, bool listFollowsPins,
    std::optional<qint64> readUpTo)
{
    // The new pins must be stored before the refilter, which reads m_gpsPins. The read mark is
    // overwritten even by an empty value, unlike in setRecentFiles.
    applyChange(host, [&] {
        m_gpsPins = std::move(pins);
        m_recentFiles = std::move(recent);
        m_pinsReadUpTo = readUpTo;
        refilterAfterRefresh(textSearchActive, listFollowsPins);
    });
}

void MapPart::refilterAfterRefresh(bool textSearchActive, bool listFollowsPins)
{
    // The order of the cases is the priority: the unsafe view wins even over a text search, a text
    // search keeps its list untouched, then comes the map area, and only then may the list follow
    // the pins. If listFollowsPins is false in that last case, the list stays as it was.
    if (m_showOnlyUnsafe) {
        QList<MapPin> unsafe;
        // as_const keeps the loop from detaching the implicitly shared list, which could copy all
        // pins just to read them.
        for (const MapPin &pin : std::as_const(m_gpsPins)) {
            if (isUnsafePin(pin))
                unsafe.append(pin);
        }
        m_filteredPins = unsafe;
        // Without this, filteredPins() would go on returning m_gpsPins and the list just built
        // would not be seen.
        m_filteredFollowsGps = false;
    } else if (!textSearchActive) {
        if (m_mapFiltered) {
            QList<MapPin> inside;
            for (const MapPin &pin : std::as_const(m_gpsPins)) {
                if (isInMapArea(pin, *this))
                    inside.append(pin);
            }
            m_filteredPins = inside;
            m_filteredFollowsGps = false;
        } else if (listFollowsPins) {
            // The list is `gpsPins` itself from now on, until another list replaces it.
            m_filteredFollowsGps = true;
        }
    }
}

namespace {

// Both lists as the refresh queries order them: newest first, of equal times the later
// file first (pins made elsewhere have no file id: added ones go before them). Merged in
// place from the back, so a long list is never held twice.
void mergeNewestFirst(QList<MapPin> &into, QList<MapPin> added)
{
    if (added.isEmpty())
        return;
    // An empty createdAt compares less than any time, so pins without a date sort last.
    const auto newer = [](const MapPin &a, const MapPin &b) {
        return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.fileId > b.fileId;
    };
    qsizetype shown = into.size() - 1;
    qsizetype next = added.size() - 1;
    // Grown in place: a long list is reallocated by moving its pages, where reserving
    // copies it into a new block while the old one is still held. The room beyond its end
    // is never written, so it costs no memory.
    into.resize(into.size() + added.size());
    // Both inputs must already be sorted. With times 9, 5 in the list and 7 added, the list grows
    // to three places: 5 moves to the last, 7 goes to the middle, and 9 is already in place when
    // the loop ends.
    qsizetype at = into.size() - 1;
    while (next >= 0) {
        // The write position is always next + 1 places behind the shown one, so no unread element
        // is overwritten. On a full tie the shown pin goes further back and the added one lands
        // before it. Duplicates are not removed.
        if (shown >= 0 && !newer(into[shown], added[next]))
            into[at--] = std::move(into[shown--]);
        else
            into[at--] = std::move(added[next--]);
    }
}

QList<MapPin> pinsWhere(const QList<MapPin> &pins, const std::function<bool(const MapPin &)> &keep)
{
    // The order of the input is kept, so the result can go into mergeNewestFirst without sorting.
    QList<MapPin> kept;
    for (const MapPin &pin : pins) {
        if (keep(pin))
            kept.append(pin);
    }
    return kept;
}

} // namespace

void MapPart::showNewPins(
    QList<MapPin> pins, QList<MapPin> recent, bool textSearchActive, bool listFollowsPins, qint64 readUpTo)
{
    applyChange(host, [&] {
        m_pinsReadUpTo = readUpTo;
        mergeNewestFirst(m_recentFiles, std::move(recent));
        // The list beside the map as a full refresh would leave it.
        if (m_showOnlyUnsafe || (!textSearchActive && m_mapFiltered)) {
            std::function<bool(const MapPin &)> keep = isUnsafePin;
            if (!m_showOnlyUnsafe)
                keep = [this](const MapPin &pin) { return isInMapArea(pin, *this); };
            // While the list followed m_gpsPins, m_filteredPins was not kept up to date, so it is
            // rebuilt from the whole merged list. The return leaves only the lambda, and skips the
            // merge below because the pins have already been merged here.
            if (m_filteredFollowsGps) {
                mergeNewestFirst(m_gpsPins, std::move(pins));
                m_filteredPins = pinsWhere(m_gpsPins, keep);
                m_filteredFollowsGps = false;
                return;
            }
            // Only the added pins need the test, as the list already holds the matching older
            // ones. This must run before the pins are moved into m_gpsPins below.
            mergeNewestFirst(m_filteredPins, pinsWhere(pins, keep));
        } else if (!textSearchActive && listFollowsPins) {
            m_filteredFollowsGps = true;
        }
        mergeNewestFirst(m_gpsPins, std::move(pins));
    });
}

void MapPart::showChangedPins(
    const QSet<qint64> &changed, QList<MapPin> pins, QList<MapPin> recent, bool textSearchActive, bool listFollowsPins)
{
    // File id 0 marks pins made elsewhere, which must not be taken for a changed file.
    const auto isChanged = [&changed](const MapPin &pin) { return pin.fileId != 0 && changed.contains(pin.fileId); };
    applyChange(host, [&] {
        // The old pins go before the new rows are merged, or a file would appear twice. A changed
        // file that has no row in the new list disappears.
        m_gpsPins.removeIf(isChanged);
        mergeNewestFirst(m_gpsPins, std::move(pins));
        m_recentFiles.removeIf(isChanged);
        mergeNewestFirst(m_recentFiles, std::move(recent));
        refilterAfterRefresh(textSearchActive, listFollowsPins);
    });
}

void MapPart::setGpsPins(QList<MapPin> pins)
{
    // The list beside the map is not refiltered here; it changes along only while it follows
    // m_gpsPins.
    applyChange(host, [this, &pins] { m_gpsPins = std::move(pins); });
}

void MapPart::setFilteredPins(QList<MapPin> pins)
{
    applyChange(host, [this, &pins] {
        m_filteredPins = std::move(pins);
        m_filteredFollowsGps = false;
    });
}

void MapPart::dropPins(const QSet<QString> &fingerprints)
{
    // Matched by content fingerprint, not by file id, so pins with file id 0 are dropped too.
    const auto gone = [&fingerprints](const MapPin &pin) { return fingerprints.contains(pin.id); };
    applyChange(host, [&] {
        m_gpsPins.removeIf(gone);
        m_filteredPins.removeIf(gone);
    });
}

void MapPart::showSearchList(QList<MapPin> pins, bool mapFiltered)
{
    applyChange(host, [this, &pins, mapFiltered] {
        m_filteredPins = std::move(pins);
        m_filteredFollowsGps = false;
        m_mapFiltered = mapFiltered;
    });
}

void MapPart::suppressNextMapMove()
{
    applyChange(host, [this] { m_suppressNextMapMove = true; });
}

void MapPart::setRecentFiles(QList<MapPin> recent, std::optional<qint64> readUpTo)
{
    applyChange(host, [this, &recent, readUpTo] {
        m_recentFiles = std::move(recent);
        // Without a value the earlier mark stays, so replacing only the list does not lose how far
        // the pins were read.
        if (readUpTo)
            m_pinsReadUpTo = readUpTo;
    });
}

void MapPart::setUnsafeFileCount(qint64 count)
{
    applyChange(host, [this, count] { m_unsafeFileCount = count; });
}

void MapPart::setShowOnlyUnsafe(bool only)
{
    // Only the flag changes; the list beside the map is rebuilt by the next refresh that reads it.
    applyChange(host, [this, only] { m_showOnlyUnsafe = only; });
}

void MapPart::setUnsafeFiles(QList<QVariantMap> files)
{
    applyChange(host, [this, &files] { m_unsafeFiles = std::move(files); });
}

void MapPart::requestThumbnailsCancel()
{
    // This and the thumbnail calls below go straight to the service, without applyChange.
    m_thumbnails->requestStop();
}

void MapPart::cancelThumbnailCountdown()
{
    m_thumbnails->cancelCountdown();
    m_thumbnails->clearThumbnailCountdown();
}

void MapPart::stopThumbnailRetry()
{
    m_thumbnails->cancelRetry();
}

void MapPart::stopThumbnailTimers()
{
    m_thumbnails->dispose();
}

} // namespace corvanta
