/*
 * Runs the text search of the home screen. Typed text waits in a debounce timer, submitted text
 * goes straight to runSearch(), which widens the query by the dictionary, queries the catalogue on
 * its worker and publishes list and pins through the host. Each run takes a ticket and checks it
 * after waiting, so an overtaken run leaves the list alone. The same object exports matches, lists
 * the "#nosafe" files and keeps dictionary and trigram index current. Their state lives in shared
 * structs that detached coroutines hold on to and change outside the worker lambdas.
 */
#include "search/search_part.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <cmath>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "map/page_call.h"
#include "search/search_export.h"
#include "search/search_host.h"
#include "search/search_index.h"
#include "search/search_query.h"
#include "search/search_statement.h"
#include "search/unsafe_files.h"

namespace corvanta {

namespace {

// Counted from the last change of the text, since every change restarts the timer.
constexpr qint64 kDebounceMs = 3000;
// One transaction on the worker per batch; a step that takes fewer ends the drain.
constexpr int kDrainBatch = 4000;
constexpr int kGpsListLines = 30;
// The map move that follows the unsafe pins must not replace their list.
constexpr qint64 kIgnoreAreaFilterMs = 2200;
constexpr qint64 kExportNoticeMs = 8000;

// Shared by the whole process and atomic, so threads other than the UI's can read it.
std::atomic<int> g_logLevel{0};

// Both coordinates at exactly 0 count as no position, but one alone does not: 0, 12.5 on the
// equator is usable.
bool hasUsableGps(const MapPin &pin)
{
    return !std::isnan(pin.lat) && !std::isnan(pin.lng) && !(pin.lat == 0 && pin.lng == 0);
}

// A short fingerprint of the data the dictionary is built from. It reads like
// "1200:1350:48000:310:1500:22/3": files, highest id, description lengths, tags, copies, then
// label lengths and volumes. Keep the volumes part last and free of colons, because
// volumesPartOf() cuts after the last one.
const QString &signatureQuery()
{
    static const QString sql = QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM files) || ':' || (SELECT COALESCE(MAX(id), 0) FROM files) || ':' || "
        "(SELECT COALESCE(SUM(LENGTH(description)), 0) FROM files) || ':' || (SELECT COUNT(*) FROM tags) || ':' || "
        "(SELECT COUNT(*) FROM copies) || ':' || (SELECT COALESCE(SUM(LENGTH(label)), 0) || '/' || COUNT(*) FROM "
        "volumes) "
        "AS s");
    return sql;
}

// The signature's last part, "<label lengths>/<volumes>", read alone: volumes carry no
// change record.
QString volumesPartOf(const QString &signature)
{
    // "1500:22/3" gives "22/3"; a signature without a colon gives an empty text.
    const int colon = int(signature.lastIndexOf(QLatin1Char(':')));
    return colon < 0 ? QString() : signature.mid(colon + 1);
}

QString firstText(const std::vector<ResultRow> &rows)
{
    if (rows.empty() || rows.front().values().empty())
        return {};
    const SqlValue &v = rows.front().values().front();
    return v.isText() ? v.text() : v.displayText();
}

} // namespace

int logLevel()
{
    return g_logLevel.load();
}

void setLogLevel(int level)
{
    g_logLevel.store(level);
}

// Which catalogue the index is ready on, being set up on or being drained on. The weak pointers
// name a catalogue without keeping it open, and comparing them with the current one makes marks
// left by an earlier catalogue count for nothing.
struct SearchIndexState {
    std::weak_ptr<CatalogueDatabase> ready;
    std::weak_ptr<CatalogueDatabase> settingUp;
    std::weak_ptr<CatalogueDatabase> draining;
    // Changes taken off the record since the last signature query.
    bool changesConsumed = false;
};

// Remembers on which catalogue and with which volumes part the signature was last read, so a
// search can skip the full signature query when nothing has moved.
struct SearchDictionaryState {
    std::weak_ptr<CatalogueDatabase> checkedOn;
    QString volumesPart;
    // Has a value while a rebuild runs; other searches await a copy of it.
    std::optional<QFuture<void>> rebuild;
};

namespace {

QCoro::Task<> drainChanges(std::shared_ptr<SearchIndexState> s, std::weak_ptr<CatalogueDatabase> weak);

} // namespace

SearchPart::SearchPart(SearchHost &host)
    : host(host)
    , m_index(std::make_shared<SearchIndexState>())
    , m_dictionary(std::make_shared<SearchDictionaryState>())
{ }

SearchPart::~SearchPart() = default;

void SearchPart::setSearchText(const QString &text)
{
    // The lambda borrows text by reference, which relies on applyChange() running it before it
    // returns.
    applyChange(host, [this, &text] { m_searchController.text = text; });
}

void SearchPart::clearSearchText()
{
    applyChange(host, [this] { m_searchController.text.clear(); });
}

void SearchPart::setMediaTypeFilter(std::optional<int> filter)
{
    applyChange(host, [this, filter] { m_mediaTypeFilter = filter; });
}

void SearchPart::setTextSearchActive(bool active)
{
    applyChange(host, [this, active] { m_textSearchActive = active; });
}

void SearchPart::setGeoPlaceLabel(std::optional<QString> label)
{
    applyChange(host, [this, &label] { m_geoPlaceLabel = std::move(label); });
}

void SearchPart::applyGeoMerge(QList<MapPin> merged)
{
    // Copied before the move below, which gives the pins away.
    m_searchResults = merged;
    // The map's list change carries the one notification for both.
    host.mapPart().setFilteredPins(std::move(merged));
}

// ---- the field ----

void SearchPart::onSearchTextChanged(const QString &text)
{
    // Comes before the commands so that they, too, cancel a search still waiting for its delay.
    searchDebounceTimer.stop();
    const QString t = text.trimmed();
    // Takes levels 0 to 2. "#log7" falls through to the timer, and runSearch() then drops it by
    // its wider pattern.
    static const QRegularExpression logCommand(QStringLiteral("^#log([012])$"));
    if (const auto m = logCommand.match(t); m.hasMatch()) {
        setLogLevel(m.captured(1).toInt());
        log(QStringLiteral("[LOG] logLevel impostato a ") + m.captured(1));
        return;
    }
    if (t == QLatin1String("#nosafe")) {
        runDetached(showUnsafeFiles());
        return;
    }
    if (!text.isEmpty()) {
        searchDebounceTimer.startSingleShot(kDebounceMs, [this, text] { searchAfterDebounce(text); });
        return;
    }
    // For an emptied field the new ticket makes a running search outdated and the new generation
    // ends a place merge, so neither can fill the list again after it is cleared.
    m_tickets.take();
    ++m_searchGeneration;
    clearSearchResults();
    host.mapPart().suppressNextMapMove();
    runDetached(host.refreshPinsFromDb());
}

void SearchPart::searchAfterDebounce(const QString &text)
{
    runDetached(runSearch(text));
}

void SearchPart::clearSearchResults()
{
    // Takes no ticket of its own; a caller that must also stop a running search does that first.
    applyChange(host, [this] {
        m_textSearchActive = false;
        m_geoPlaceLabel.reset();
        m_searchResults.clear();
        m_resultsOnMap = false;
    });
    host.mapPart().showSearchList({}, false);
}

void SearchPart::leaveResultsOnMap()
{
    // Leaves m_searchResults and the map's list as they are, so the found files are not lost when
    // the field empties.
    applyChange(host, [this] {
        m_searchController.text.clear();
        m_textSearchActive = false;
        m_resultsOnMap = false;
    });
}

QCoro::Task<> SearchPart::onSearchSubmitted(QString text)
{
    // Without this the waiting timer would run a search of its own after the submitted one.
    searchDebounceTimer.stop();
    const QString t = text.trimmed();
    if (t.isEmpty())
        co_return;
    if (t == QLatin1String("..2")) {
        clearSearchText();
        co_await host.prepareForSearchAction();
        co_await host.cleanupPhantomRecords();
        // Asked after the two awaits, as the home screen may have gone meanwhile.
        if (host.homeExists())
            host.onDialogClosed();
        co_return;
    }
    if (host.browserOpen())
        host.focusMapWebView();
    QCoro::Task<> search = runSearch(t);
    co_await std::move(search);
}

void SearchPart::toggleExactSearch()
{
    applyChange(host, [this] { m_exactSearch = !m_exactSearch; });
    reRunForModeOrFilter();
}

void SearchPart::onMediaTypeFilterChanged(std::optional<int> code)
{
    setMediaTypeFilter(code);
    reRunForModeOrFilter();
}

void SearchPart::reRunForModeOrFilter()
{
    // An empty field has nothing to run again; the new mode or filter then applies to the next
    // search. The false switches the place lookup off.
    const QString t = m_searchController.text.trimmed();
    if (!t.isEmpty())
        runDetached(runSearch(t, false));
}

// ---- the search ----

QCoro::Task<SearchQueryOutcome> SearchPart::searchOnWorker(std::shared_ptr<CatalogueDatabase> db, SearchRequest request)
{
    // Read here and copied into the lambda, so the worker touches neither this object nor m_index.
    const bool indexReady = indexReadyOn(db);
    QCoro::Task<SearchQueryOutcome> query
        = db->runOnWorker<SearchQueryOutcome>([request, indexReady](SqliteConnection &connection) {
              return searchCatalogue(connection, request, indexReady);
          });
    SearchQueryOutcome outcome = co_await std::move(query);
    // Change records taken by the query no longer show in search_changes, so the flag tells
    // dictionaryMayHaveMoved() that something did change.
    if (outcome.consumedChanges)
        m_index->changesConsumed = true;
    // The outcome is returned as it is; the drain runs detached, for the benefit of later
    // searches.
    if (outcome.tooManyPending)
        startDrain(db);
    co_return outcome;
}

QCoro::Task<> SearchPart::runSearch(QString q, bool allowPlaceLookup, bool preferList)
{
    static const QRegularExpression logCommand(QStringLiteral("^#log\\d+$"));
    static const QRegularExpression fileKinds(
        QStringLiteral(
            "^(pdf|jpg|jpeg|png|mp4|mov|avi|mkv|doc|docx|xls|xlsx|txt|zip|rar|svg|gif|bmp|wav|mp3|heic|heif|webp)$"),
        QRegularExpression::CaseInsensitiveOption);

    // Checked before the ticket is taken, so a command left in the field does not make a running
    // search or "#nosafe" list outdated.
    const QString c = q.trimmed().toLower();
    if (c == QLatin1String("#nosafe") || logCommand.match(c).hasMatch())
        co_return;
    // Taken before the first await, so runs are ranked by when they started and not by when their
    // queries answer.
    const qint64 ticket = m_tickets.take();
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    // Not awaited: until the set-up is done, the query is told that the index is not ready.
    if (!indexReadyOn(db))
        startIndexSetUp(db);

    SearchRequest request;
    const QString text = q.toLower();
    request.range = parseDateQuery(q);
    // Dates and plain numbers such as "2023" count as numeric, which rules out the place lookup at
    // the end.
    const bool numeric = request.range.has_value() || SearchPatterns::digitsOnlyPattern().match(q.trimmed()).hasMatch();
    request.texts << text;
    // Exact mode searches the typed text alone and so needs no dictionary.
    if (!m_exactSearch) {
        QCoro::Task<> load = loadSearchDictionary();
        co_await std::move(load);
        const QStringList variants = expandSearchQuery(m_searchDictionary, text);
        if (!variants.isEmpty())
            log(QStringLiteral("[SEARCH] \"%1\" varianti: %2").arg(q, variants.join(QStringLiteral(", "))));
        request.texts += variants;
    }
    const QString home = host.homeDirectory();
    // The first character of the home path plus a wildcard: "/home/user" gives "/%" and
    // "C:/Users/user" gives "C%".
    request.homePattern = home.left(1) + QLatin1Char('%');
    request.mediaType = m_mediaTypeFilter;

    if (m_queryGate) {
        QCoro::Task<> gate = m_queryGate();
        co_await std::move(gate);
    }
    // The newest matches first: a broad query shows its first page at once, then all of
    // its matches when they are read.
    SearchRequest pageRequest = request;
    // Set on the copy; request itself stays as it was for the second query.
    pageRequest.firstPage = kSearchFirstPage;
    QCoro::Task<SearchQueryOutcome> firstQuery = searchOnWorker(db, std::move(pageRequest));
    SearchQueryOutcome outcome = co_await std::move(firstQuery);
    // matches counts all hits while pins holds the page: 5000 hits against, say, 200 pins need the
    // second query, 12 against 12 are already complete.
    if (outcome.matches > outcome.pins.size()) {
        log(QStringLiteral("[SEARCH] \"%1\" → %2 trovati, i primi %3 subito")
                .arg(q)
                .arg(outcome.matches)
                .arg(outcome.pins.size()));
        if (m_tickets.isCurrent(ticket) && host.homeExists()) {
            // The pins can be moved out because outcome is either replaced by the second query or
            // no longer used.
            QList<MapPin> page = std::move(outcome.pins);
            resolveSearchPaths(page,
                [this](const QString &path, const std::optional<QString> &scanFrom,
                    const std::optional<QString> &rootPath, std::optional<qint64> volumeId) {
                    return host.resolveCopyPath(path, scanFrom, rootPath, volumeId);
                });
            QList<MapPin> pageGps;
            for (const MapPin &pin : page) {
                if (hasUsableGps(pin))
                    pageGps.append(pin);
            }
            applyChange(host, [&] {
                m_searchResults = page;
                m_textSearchActive = true;
            });
            host.mapPart().showSearchList(page, true);
            // When the page has no position, the map keeps its pins until the full result is
            // known.
            if (!pageGps.isEmpty())
                host.runMapScript(pageCall(QStringLiteral("setPins"), pinsJsonArray(pageGps)));
        }
        // A newer search owns the list: its worker time goes to that one.
        if (!m_tickets.isCurrent(ticket))
            co_return;
        QCoro::Task<SearchQueryOutcome> allQuery = searchOnWorker(db, request);
        outcome = co_await std::move(allQuery);
    }

    QList<MapPin> results = std::move(outcome.pins);
    resolveSearchPaths(results,
        [this](const QString &path, const std::optional<QString> &scanFrom, const std::optional<QString> &rootPath,
            std::optional<qint64> volumeId) { return host.resolveCopyPath(path, scanFrom, rootPath, volumeId); });

    // Asked once, since no await follows and the answer serves the rest of the run. The generation
    // moves before mergePlaceResults() receives it below, which ends the merges of earlier
    // searches.
    const bool current = m_tickets.isCurrent(ticket);
    if (current)
        ++m_searchGeneration;
    QList<MapPin> gps;
    for (const MapPin &pin : results) {
        if (hasUsableGps(pin))
            gps.append(pin);
    }
    log(QStringLiteral("[SEARCH] \"%1\" → %2 trovati (%3 con GPS)").arg(q).arg(results.size()).arg(gps.size()));
    if (logLevel() > 0 && !gps.isEmpty()) {
        log(QStringLiteral("[GPS_LIST] --- GPS trovati (testo) ---"));
        for (const MapPin &pin : gps.mid(0, kGpsListLines)) {
            const QString day = pin.createdAt
                ? QDateTime::fromMSecsSinceEpoch(*pin.createdAt).toString(QStringLiteral("yyyy-MM-dd"))
                : QStringLiteral("null");
            log(QStringLiteral("[GPS_LIST]   %1 %2 (%3,%4)")
                    .arg(day, pin.name, QString::number(pin.lat, 'f', 4), QString::number(pin.lng, 'f', 4)));
        }
        // Gives the full count even when the lines above were cut at kGpsListLines.
        log(QStringLiteral("[GPS_LIST] --- FINE (%1 GPS) ---").arg(gps.size()));
    }
    // A newer search, "#nosafe" list or clearing owns the list now.
    if (!current)
        co_return;

    if (host.homeExists()) {
        // With hits but no position the map has nothing to show for them, so the list takes its
        // place: 12 results with 0 positions hide the panel when preferList is set, 12 with 3 keep
        // it.
        const bool listReplacesMap = gps.isEmpty() && !results.isEmpty() && host.mapPart().showMapPanel() && preferList;
        applyChange(host, [&] {
            m_searchResults = results;
            m_textSearchActive = true;
            if (listReplacesMap)
                m_resultsOnMap = true;
        });
        host.mapPart().showSearchList(results, true);
        if (listReplacesMap)
            host.mapPart().setShowMapPanel(false);
    }
    if (!gps.isEmpty())
        host.runMapScript(pageCall(QStringLiteral("setPins"), pinsJsonArray(gps)));
    // A place is looked up for words like "lago", not for "2023" or "pdf". The generation passed
    // along lets the lookup stop once a newer list takes over.
    if (allowPlaceLookup && !m_exactSearch && !numeric && !fileKinds.match(q.trimmed()).hasMatch())
        host.mergePlaceResults(q, m_searchGeneration, gps);
}

// ---- "#nosafe" ----

QCoro::Task<> SearchPart::showUnsafeFiles()
{
    // Drawn from the same tickets as runSearch(), so a search and this list can overtake each
    // other.
    const qint64 ticket = m_tickets.take();
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    if (m_queryGate) {
        QCoro::Task<> gate = m_queryGate();
        co_await std::move(gate);
    }
    QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, unsafeFilesQuery()));
    const std::vector<ResultRow> rows = co_await std::move(query);
    QList<MapPin> list;
    list.reserve(qsizetype(rows.size()));
    QList<MapPin> pinnable;
    for (const ResultRow &row : rows) {
        list.append(pinFromUnsafeRow(row));
        if (isPinnable(list.back()))
            pinnable.append(list.back());
    }
    log(QStringLiteral("[SEARCH] #nosafe → %1 file senza backup (%2 con GPS)").arg(list.size()).arg(pinnable.size()));
    // A newer search or clearing owns the list now.
    if (!m_tickets.isCurrent(ticket) || !host.homeExists())
        co_return;
    applyNosafeResults(list, !pinnable.isEmpty());
    if (pinnable.isEmpty())
        co_return;
    applyChange(host, [this] { ++m_searchGeneration; });
    // Both guards are in place before the script sets the pins, so they already hold when the map
    // moves. The monotonic clock is unaffected by changes of the system time.
    host.mapPart().setIgnoreAreaFilterUntil(clock().monotonicMs() + kIgnoreAreaFilterMs);
    host.mapPart().suppressNextMapMove();
    host.runMapScript(unsafePinsScript(pinnable));
}

void SearchPart::applyNosafeResults(const QList<MapPin> &list, bool anyPinnable)
{
    // The rule of runSearch() without its preferList condition.
    const bool listReplacesMap = !anyPinnable && !list.isEmpty() && host.mapPart().showMapPanel();
    applyChange(host, [&] {
        m_searchResults = list;
        m_textSearchActive = true;
        if (listReplacesMap)
            m_resultsOnMap = true;
    });
    host.mapPart().showSearchList(list, true);
    if (listReplacesMap)
        host.mapPart().setShowMapPanel(false);
}

// ---- the export ----

QCoro::Task<> SearchPart::exportSearchResults()
{
    // Exports by a fresh query on the typed text. The shown pins serve as a sign that there is
    // something to export, so dictionary variants and the media type filter play no part in the
    // rows.
    const QString q = m_searchController.text.trimmed();
    if (q.isEmpty() || host.mapPart().filteredPins().isEmpty())
        co_return;
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    std::optional<QString> error;
    try {
        const QString pattern = searchExportPattern(q);
        std::vector<SqlVariable> args(kSearchExportArguments, SqlVariable::withString(pattern));
        QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, searchExportQuery(), std::move(args)));
        const std::vector<ResultRow> found = co_await std::move(query);
        std::vector<SearchExportRow> rows;
        rows.reserve(found.size());
        for (const ResultRow &row : found)
            rows.push_back(searchExportRow(row));
        const QByteArray text = searchExportText(q, clock().localNow(), rows);
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        const QString name = searchExportFileName(q);
        const QString path = desktop + QLatin1Char('/') + name;
        // Path and text are copied into the lambda, and the disk work stays off the UI thread.
        QFuture<void> write = QtConcurrent::run([path, text] { writeSearchExportFile(path, text); });
        co_await write;
        const QString breakdown = SearchExportBreakdown::of(rows).text();
        log(QStringLiteral("[EXPORT] %1 (%2 righe, breakdown: %3)").arg(path).arg(rows.size()).arg(breakdown));
        if (host.homeExists()) {
            host.showNotice(QStringLiteral("✅ Export: %1 righe → %2/%3\nbreakdown: %4")
                                .arg(rows.size())
                                .arg(QFileInfo(desktop).fileName(), name, breakdown),
                kExportNoticeMs);
        }
    } catch (...) {
        error = describeException(std::current_exception());
    }
    if (error)
        log(QStringLiteral("[EXPORT] errore: %1").arg(*error));
        log(currentStackTrace());
}

// ---- the dictionary ----

QCoro::Task<bool> SearchPart::dictionaryMayHaveMoved(std::shared_ptr<CatalogueDatabase> db)
{
    const std::shared_ptr<SearchDictionaryState> d = m_dictionary;
    // Answers true without a query when the last check was on another catalogue, when the index
    // with its triggers is not ready, or when change records were already taken.
    if (d->checkedOn.lock() != db || !indexReadyOn(db) || m_index->changesConsumed)
        co_return true;
    QCoro::Task<std::pair<bool, QString>> probe = db->runOnWorker<std::pair<bool, QString>>([](SqliteConnection &c) {
        // With the triggers in place, pending rows in search_changes reveal changed files, tags
        // and copies. Volumes have no trigger, so their part is compared; its expression must stay
        // the same as the last one in signatureQuery(), or every search would count as moved.
        const auto rows = c.select(
            QStringLiteral("SELECT EXISTS (SELECT 1 FROM search_changes) AS pending,"
                           " (SELECT COALESCE(SUM(LENGTH(label)), 0) || '/' || COUNT(*) FROM volumes) AS v"));
        const ResultRow &row = rows.front();
        return std::make_pair(row.values()[0].integer() != 0, row.values()[1].text());
    });
    const std::pair<bool, QString> now = co_await std::move(probe);
    co_return now.first || now.second != d->volumesPart;
}

QCoro::Task<> SearchPart::loadSearchDictionary()
{
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    const std::shared_ptr<SearchDictionaryState> d = m_dictionary;
    // One rebuild at a time; a search arriving meanwhile waits for it.
    while (d->rebuild) {
        // The future is copied because the running rebuild empties the optional before its waiters
        // resume.
        QFuture<void> running = *d->rebuild;
        co_await running;
    }
    QCoro::Task<bool> moved = dictionaryMayHaveMoved(db);
    const bool mayHaveMoved = co_await std::move(moved);
    if (!mayHaveMoved)
        co_return;
    // Asked again, since another search may have begun a rebuild during the probe. No await lies
    // between this loop and the assignment of rebuild, so a single search gets through.
    while (d->rebuild) {
        QFuture<void> running = *d->rebuild;
        co_await running;
    }

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    d->rebuild = promise->future();
    // Ends the rebuild on each way out, the early return and exceptions included; otherwise later
    // searches would wait forever. The slot is emptied before the promise finishes, so a resumed
    // waiter finds it free.
    struct Finish {
        std::shared_ptr<SearchDictionaryState> d;
        std::shared_ptr<QPromise<void>> promise;
        ~Finish()
        {
            d->rebuild.reset();
            promise->finish();
        }
    } finish{d, promise};

    ++m_signatureQueries;
    // Cleared before the signature is read: changes drained while the query runs set it again and
    // lead the next search to check once more.
    m_index->changesConsumed = false;
    QCoro::Task<std::vector<ResultRow>> signatureRows
        = db->runOnWorker<std::vector<ResultRow>>([](SqliteConnection &c) { return c.select(signatureQuery()); });
    const QString signature = firstText(co_await std::move(signatureRows));
    // Noted even when the signature turns out equal, so the next search can make do with the short
    // probe.
    d->checkedOn = db;
    d->volumesPart = volumesPartOf(signature);
    if (signature == m_searchDictionary.signature())
        co_return;

    QElapsedTimer stopwatch;
    stopwatch.start();
    // Read on the catalogue worker, tokenised on a worker of its own: the UI loop
    // and the catalogue stay free meanwhile.
    QCoro::Task<std::vector<QString>> textsTask = db->runOnWorker<std::vector<QString>>([](SqliteConnection &c) {
        std::vector<QString> texts;
        auto take = [&texts](const std::vector<ResultRow> &rows) {
            for (const ResultRow &row : rows) {
                // A NULL description becomes an empty text, which adds no words.
                for (const SqlValue &v : row.values())
                    texts.push_back(v.isText() ? v.text() : QString());
            }
        };
        // The order of these reads fixes the order in which keys enter the dictionary, and with it
        // the order of variants and tie-breaks.
        take(c.select(QStringLiteral("SELECT name, description FROM files")));
        take(c.select(QStringLiteral("SELECT DISTINCT tag FROM tags")));
        take(c.select(QStringLiteral("SELECT label FROM volumes")));
        // dir() is not built into SQLite, so the connection has to provide it.
        take(c.select(QStringLiteral("SELECT DISTINCT dir(path) AS d FROM copies WHERE path != ''")));
        return texts;
    });
    std::vector<QString> texts = co_await std::move(textsTask);
    // Built in an object of its own, so m_searchDictionary stays whole and readable until it is
    // replaced in one step below.
    QFuture<SearchDictionary> built = QtConcurrent::run([texts = std::move(texts)] {
        SearchDictionary dictionary;
        for (const QString &text : texts)
            dictionary.addToSearchDictionary(text);
        return dictionary;
    });
    SearchDictionary rebuilt = co_await built;
    // This signature was read before the texts, so if it moved in between, a later check finds it
    // outdated and rebuilds.
    rebuilt.setSignature(signature);
    applyChange(host, [this, &rebuilt] { m_searchDictionary = std::move(rebuilt); });
    log(QStringLiteral("[SEARCH] dizionario ricerca estesa: %1 parole in %2ms")
            .arg(m_searchDictionary.searchDictionarySize())
            .arg(stopwatch.elapsed()));
}

// ---- the index ----

bool SearchPart::indexReadyOn(const std::shared_ptr<CatalogueDatabase> &db) const
{
    // The null test matters: an unset or expired ready locks to null and would equal a null db.
    return db && m_index->ready.lock() == db;
}

bool SearchPart::searchIndexReady() const
{
    return indexReadyOn(host.catalogueDatabase());
}

namespace {

// Answers whether the index is ready on that catalogue now.
QCoro::Task<bool> setUpOnly(std::shared_ptr<SearchIndexState> s, std::weak_ptr<CatalogueDatabase> weak)
{
    try {
        std::shared_ptr<CatalogueDatabase> db = weak.lock();
        if (!db)
            co_return false;
        QCoro::Task<> setUp = db->runOnWorker<void>([](SqliteConnection &c) { setUpSearchIndex(c); });
        // Released before waiting, so this coroutine does not keep a catalogue open that the
        // program has let go.
        db.reset();
        co_await std::move(setUp);
    } catch (...) {
        // With the mark gone, a later search can try the set-up again.
        s->settingUp.reset();
        log(QStringLiteral("[SEARCH] indice di ricerca non preparato: ") + describeException(std::current_exception()));
        co_return false;
    }
    const std::shared_ptr<CatalogueDatabase> db = weak.lock();
    if (!db)
        co_return false;
    s->ready = db;
    // Another catalogue may have begun its set-up meanwhile; its mark stays.
    if (s->settingUp.lock() == db)
        s->settingUp.reset();
    co_return true;
}

QCoro::Task<> setUpAndDrain(std::shared_ptr<SearchIndexState> s, std::weak_ptr<CatalogueDatabase> weak)
{
    QCoro::Task<bool> setUp = setUpOnly(s, weak);
    const bool ready = co_await std::move(setUp);
    if (!ready)
        co_return;
    const std::shared_ptr<CatalogueDatabase> db = weak.lock();
    // One drain per catalogue: if one is already running, the waiting changes are left to it.
    if (!db || s->draining.lock() == db)
        co_return;
    s->draining = db;
    QCoro::Task<> drain = drainChanges(s, weak);
    co_await std::move(drain);
}

QCoro::Task<> drainChanges(std::shared_ptr<SearchIndexState> s, std::weak_ptr<CatalogueDatabase> weak)
{
    try {
        for (;;) {
            std::shared_ptr<CatalogueDatabase> db = weak.lock();
            // Checked before each batch, so the loop ends once the catalogue is gone or is no
            // longer the ready one.
            if (!db || s->ready.lock() != db)
                break;
            QCoro::Task<int> step
                = db->runOnWorker<int>([](SqliteConnection &c) { return refreshSearchIndex(c, kDrainBatch); });
            db.reset();
            const int taken = co_await std::move(step);
            if (taken > 0)
                s->changesConsumed = true;
            // A short batch means nothing more was waiting: 9000 ids go as 4000, 4000 and 1000.
            // With exactly 8000 a third step takes 0 and ends the loop.
            if (taken < kDrainBatch)
                break;
        }
    } catch (...) {
        log(QStringLiteral("[SEARCH] indice di ricerca non aggiornato: ")
            + describeException(std::current_exception()));
    }
    // Reached after a failure too, so a later search can start a new drain; the ids of the failed
    // batch are still recorded.
    s->draining.reset();
}

} // namespace

void SearchPart::startIndexSetUp(const std::shared_ptr<CatalogueDatabase> &db)
{
    // The mark is set before the coroutine starts, so repeated searches during a set-up return
    // here.
    if (m_index->settingUp.lock() == db)
        return;
    m_index->settingUp = db;
    runDetached(setUpAndDrain(m_index, db));
}

void SearchPart::startDrain(const std::shared_ptr<CatalogueDatabase> &db)
{
    // drainChanges() clears this mark when it ends, which allows the next drain.
    if (m_index->draining.lock() == db)
        return;
    m_index->draining = db;
    runDetached(drainChanges(m_index, db));
}

QCoro::Task<> SearchPart::setUpSearchIndex()
{
    // For a caller that wants to wait for the tables and triggers; filling the index then goes on
    // detached.
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db || indexReadyOn(db))
        co_return;
    m_index->settingUp = db;
    QCoro::Task<bool> setUp = setUpOnly(m_index, db);
    const bool ready = co_await std::move(setUp);
    if (ready)
        startDrain(db);
}

} // namespace corvanta
