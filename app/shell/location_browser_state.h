#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "map/map_part.h"
#include "shell/location_browser.h"

namespace corvanta {

// What the location browser shows: whether it is open, the levels opened, the rows of
// the top level, the sort and the only-here filter. Others read it; it changes only
// through the operations here, each followed by one notification.
class LocationBrowserState {
    Q_DISABLE_COPY_MOVE(LocationBrowserState)
public:
    explicit LocationBrowserState(std::function<void()> notify);

    bool browserOpen() const { return m_open; }
    const QList<LocationEntry> &browserPath() const { return m_path; } // top = the level shown
    const QList<BrowserEntry> &browserEntries() const { return m_entries; }
    bool browserLoading() const { return m_loading; }
    quint64 browserLoadGeneration() const { return m_loadGeneration; } // the newest load started
    const QString &browserSortKey() const { return m_sortKey; }
    bool browserSortAscending() const { return m_sortAscending; }
    bool browserOnlyHere() const { return m_onlyHere; }
    std::optional<qint64> browserCountCache() const { return m_countCache; }
    std::optional<qint64> browserCountKey() const { return m_countKey; }
    const ScrollPosition &browserScroll() const { return m_scroll; }

    // Shown, loading its first rows.
    void openBrowser();
    // Closed by the map: no levels, the only-here filter off, the count forgotten.
    void closeBrowser();
    // Closed for the map panel: no levels; the only-here filter and the count stay.
    void closeForMap();
    // Closed from the top level by the back button; nothing else changes.
    void leaveBrowser();
    void setBrowserPath(QList<LocationEntry> path);
    // One level deeper; the level left keeps its scroll offset, when known, for the way back.
    void enterBrowserLevel(LocationEntry level, std::optional<double> leftOffset);
    void leaveBrowserLevel();
    void setBrowserOnlyHere(bool onlyHere);
    // The same key turns the order round; another key sorts ascending by it.
    void sortBrowserBy(const QString &key);

    // A load starts: its generation, newer than any before.
    quint64 startBrowserLoad();
    // The only-here count of a volume, kept only while `generation` is the newest load.
    void keepBrowserCount(quint64 generation, qint64 volumeId, std::optional<qint64> count);
    // The rows of a load, shown only while `generation` is the newest; false when dropped.
    bool publishBrowserEntries(quint64 generation, QList<BrowserEntry> entries);

private:
    std::function<void()> m_notify;
    bool m_open = false;
    QList<LocationEntry> m_path;
    QList<BrowserEntry> m_entries;
    bool m_loading = false;
    quint64 m_loadGeneration = 0;
    QString m_sortKey = QStringLiteral("name");
    bool m_sortAscending = true;
    bool m_onlyHere = false;
    std::optional<qint64> m_countCache;
    std::optional<qint64> m_countKey;
    ScrollPosition m_scroll;
};

} // namespace corvanta
