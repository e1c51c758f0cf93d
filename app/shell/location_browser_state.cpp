/*
 * Holds the browser's state and changes it in step with its loads. Operations update their fields
 * first and call `m_notify` last, so a listener reads finished state. `startBrowserLoad` hands out
 * a number that a load must give back to store its count or rows. Path, filter and sort changes
 * leave `m_entries` as it is and start no load.
 */
#include "shell/location_browser_state.h"

namespace corvanta {

LocationBrowserState::LocationBrowserState(std::function<void()> notify)
    : m_notify(std::move(notify))
{ }

void LocationBrowserState::openBrowser()
{
    m_open = true;
    m_loading = true;
    m_notify();
}

void LocationBrowserState::closeBrowser()
{
    m_open = false;
    m_path.clear();
    m_onlyHere = false;
    m_countKey.reset();
    m_notify();
}

void LocationBrowserState::closeForMap()
{
    m_open = false;
    m_path.clear();
    m_notify();
}

void LocationBrowserState::leaveBrowser()
{
    m_open = false;
    m_notify();
}

void LocationBrowserState::setBrowserPath(QList<LocationEntry> path)
{
    m_path = std::move(path);
    m_notify();
}

void LocationBrowserState::enterBrowserLevel(LocationEntry level, std::optional<double> leftOffset)
{
    // Must precede the append, after which `last()` would be the new level.
    if (leftOffset && !m_path.isEmpty())
        m_path.last().scrollOffset = *leftOffset;
    m_path.append(std::move(level));
    m_notify();
}

void LocationBrowserState::leaveBrowserLevel()
{
    // `removeLast` needs a non-empty list.
    if (m_path.isEmpty())
        return;
    m_path.removeLast();
    m_notify();
}

void LocationBrowserState::setBrowserOnlyHere(bool onlyHere)
{
    m_onlyHere = onlyHere;
    m_notify();
}

void LocationBrowserState::sortBrowserBy(const QString &key)
{
    // From the initial ascending "name", choosing "name" gives descending; then "size" gives
    // ascending.
    if (key == m_sortKey) {
        m_sortAscending = !m_sortAscending;
    } else {
        m_sortKey = key;
        m_sortAscending = true;
    }
    m_notify();
}

quint64 LocationBrowserState::startBrowserLoad()
{
    // If load 1 is still running when load 2 starts, 1 no longer matches and its results are
    // dropped.
    const quint64 generation = ++m_loadGeneration;
    m_loading = true;
    m_notify();
    return generation;
}

void LocationBrowserState::keepBrowserCount(quint64 generation, qint64 volumeId, std::optional<qint64> count)
{
    // A newer load owns the badge: this volume may no longer be the one shown.
    if (generation != m_loadGeneration)
        return;
    m_countCache = count;
    // Set even when `count` is empty.
    m_countKey = volumeId;
    m_notify();
}

bool LocationBrowserState::publishBrowserEntries(quint64 generation, QList<BrowserEntry> entries)
{
    // Returns before `m_loading` is cleared, since the newer load is still running.
    if (generation != m_loadGeneration)
        return false;
    m_entries = std::move(entries);
    m_loading = false;
    m_notify();
    return true;
}

} // namespace corvanta
