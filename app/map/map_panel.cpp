// The map panel's controls and the unsafe-files view.
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "map/page_call.h"
#include "map/pin_queries.h"

namespace corvanta {

namespace {

constexpr qint64 kPanelAppearsMs = 400;

// The setting is only written, never read back: every run starts with the panel hidden.
QCoro::Task<> writePanelSetting(std::shared_ptr<CatalogueDatabase> db, bool shown)
{
    // Before the catalogue is open the panel still changes; the choice just goes unrecorded.
    if (!db)
        co_return;
    try {
        QCoro::Task<> writing = settingsSet(*db, settingsKey::prefShowMapPc,
            shown ? QStringLiteral("1") : QStringLiteral("0"), settingsKey::localDevice);
        co_await std::move(writing);
    } catch (...) {
        // A failed write is logged and goes no further, so the panel keeps its new state and
        // toggleMapPanel carries on with its remaining steps.
        log(QStringLiteral("[MAP] pref_show_map_pc non salvato: ") + describeException(std::current_exception()));
    }
}

} // namespace

// There is no text in the unsafe view. Without a search it is one count, such as "12 con GPS", or
// "12 in quest'area" once an area has narrowed the list. During a search it is two counts and, if
// a place was found, its label.
std::optional<QString> MapPart::mapStatusText() const
{
    if (m_showOnlyUnsafe)
        return std::nullopt;
    const QList<MapPin> &list = filteredPins();
    const qsizetype n = list.size();
    if (!host.textSearchActive())
        return QString::number(n) + (m_mapFiltered ? QStringLiteral(" in quest'area") : QStringLiteral(" con GPS"));
    qsizetype g = 0;
    for (const MapPin &pin : list) {
        // Results without a usable position are in the first count only: five results with three
        // placed give "5 trovati · 3 con GPS".
        if (hasNumericCoordinates(pin) && pin.lat != 0)
            ++g;
    }
    QString text = n > 0 ? QStringLiteral("%1 trovati · %2 con GPS").arg(n).arg(g) : QStringLiteral("Nessun file");
    if (const std::optional<QString> label = host.geoPlaceLabel())
        text += QStringLiteral(" · mappa su ") + *label;
    return text;
}

void MapPart::fitAllPins()
{
    runMapScript(QStringLiteral("fitPins();"));
}

QCoro::Task<> MapPart::toggleMapPanel()
{
    std::weak_ptr<bool> alive = m_alive;
    // With the browser open, the command always leads to a visible map, even if the panel already
    // counts as shown; it never hides it.
    if (host.browserOpen()) {
        host.closeBrowserForMap();
        applyChange(host, [this] {
            m_showMapPanel = true;
            m_hideMapWebView = false;
        });
        QCoro::Task<> remembering = writePanelSetting(host.catalogueDatabase(), true);
        co_await std::move(remembering);
        co_return;
    }
    // Decided once and carried through the wait below, because m_showMapPanel may have changed by
    // the time the setting is written.
    const bool show = !m_showMapPanel;
    applyChange(host, [this, show] {
        m_showMapPanel = show;
        // Hiding the panel also ends the unsafe view, along with its rows and the detail opened
        // from it, so the next showing starts from the ordinary map.
        if (!show && m_showOnlyUnsafe) {
            m_showOnlyUnsafe = false;
            m_unsafeFiles.clear();
            m_unsafeListItem.reset();
            m_selectedPin.reset();
        }
    });
    QCoro::Task<> remembering = writePanelSetting(host.catalogueDatabase(), show);
    co_await std::move(remembering);
    if (alive.expired() || !show)
        co_return;
    // Search results on the map are given up when the panel is shown: the list follows the GPS
    // pins again, and the delayed step below is not started.
    if (host.resultsOnMap()) {
        host.clearSearchForMap();
        applyChange(host, [this] {
            m_mapFiltered = false;
            m_filteredFollowsGps = true;
        });
        co_return;
    }
    // The panel needs a moment to appear before the page can fit anything.
    const QString text = host.searchFieldText().trimmed();
    // The text is the one in the field when the panel was toggled. Without any, the pins are sent
    // to the page; otherwise the search is shown on the map.
    m_panelStep.startSingleShot(kPanelAppearsMs, [this, text] {
        if (!host.homeExists())
            return;
        if (text.isEmpty())
            pushPinsToMap();
        else
            runDetached(host.showSearchOnMap(text));
    });
}

// Ends the search first, then changes the part's own fields in a single update, so observers do
// not see a half-reset panel.
void MapPart::resetMapPanelState()
{
    host.clearSearchForMap();
    applyChange(host, [this] {
        m_mapFiltered = false;
        m_showOnlyUnsafe = false;
        m_filteredFollowsGps = true;
        m_unsafeFiles.clear();
        m_unsafeListItem.reset();
        m_selectedPin.reset();
        m_showMapPanel = false;
    });
}

QCoro::Task<> MapPart::hideMapPanel()
{
    // Stops a step left over from showing the panel, which would otherwise send pins or start a
    // search after the reset.
    m_panelStep.stop();
    resetMapPanelState();
    QCoro::Task<> remembering = writePanelSetting(host.catalogueDatabase(), false);
    co_await std::move(remembering);
}

// The new state is chosen before the waits and applied only after the rows are ready, so the view
// does not show an empty list meanwhile. Switching off needs no query and passes through without
// waiting.
QCoro::Task<> MapPart::toggleShowOnlyUnsafe()
{
    std::weak_ptr<bool> alive = m_alive;
    const bool on = !m_showOnlyUnsafe;
    // Gathered before the waits, so the list and the page get the same pins even if m_gpsPins is
    // refreshed during the query.
    QList<MapPin> unsafePins;
    for (const MapPin &pin : std::as_const(m_gpsPins)) {
        if (isUnsafePin(pin))
            unsafePins.append(pin);
    }

    QList<QVariantMap> rows;
    if (on) {
        std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
        if (!db)
            co_return;
        // A failing query ends the toggle here, before anything changes.
        const QString sql = unsafeViewQuery();
        CustomSelect select = customSelect(*db, sql);
        QCoro::Task<std::vector<ResultRow>> query = selectRows(std::move(select));
        const std::vector<ResultRow> found = co_await std::move(query);
        if (alive.expired())
            co_return;
        QList<UnsafeRowSource> sources;
        sources.reserve(qsizetype(found.size()));
        for (const ResultRow &row : found) {
            UnsafeRowSource source = unsafeRowSource(row);
            // Paths are resolved before the worker starts. The worker then owns its rows and holds
            // no pointer to this part, so it can finish even if the part goes.
            source.absolutePath = resolveCopyPath(source.path, source.scanFrom, source.rootPath, source.volumeId);
            sources.append(std::move(source));
        }
        // The sizes are read off the event loop, all rows in one go.
        QFuture<QList<QVariantMap>> converting = QtConcurrent::run([sources = std::move(sources)] {
            QList<QVariantMap> out;
            out.reserve(sources.size());
            for (const UnsafeRowSource &source : sources)
                out.append(unsafeFileRow(source));
            return out;
        });
        rows = co_await converting;
        if (alive.expired())
            co_return;
    }

    if (host.homeExists()) {
        applyChange(host, [&] {
            m_showOnlyUnsafe = on;
            // Switching off leaves the rows empty, which clears the unsafe list.
            m_unsafeFiles = rows;
            // Off, a copy of the pins: later refreshes leave it alone.
            m_filteredPins = on ? unsafePins : m_gpsPins;
            m_filteredFollowsGps = false;
        });
    }
    if (on) {
        runMapScript(
            pageCall(QStringLiteral("updatePinsNoFit"), pinsJsonArray(unsafePins, &pinToJsonWithoutSafeFlag)));
    } else {
        runMapScript(pageCall(QStringLiteral("setPins"), pinsJsonArray(m_gpsPins)));
    }
}

} // namespace corvanta
