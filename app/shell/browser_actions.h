#pragma once

#include <QPoint>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/geotag.h"
#include "shell/location_browser.h"

namespace corvanta {

class HomeController;

inline constexpr qint64 kMapFocusDelayMs = 150;
inline constexpr qint64 kProgrammaticMoveWindowMs = 1500;
inline constexpr qint64 kBrowserNoticeMs = 4000;

// Opens the browser at the top level (the map web view hidden first) and loads it.
QCoro::Task<> showLocationBrowser(HomeController &home);
// Closes the browser and gives the map page the focus 150 ms later.
void focusMapWebView(HomeController &home);
// A move or zoom of the map page closes the open browser, unless it comes within
// 1500 ms of the program's own move (opening the browser stamps one).
void closeBrowserOnMapMove(HomeController &home);

QCoro::Task<> openBrowserEntry(HomeController &home, BrowserEntry entry);
QCoro::Task<> browserGoUp(HomeController &home);
void toggleBrowserOnlyHere(HomeController &home);
// A file row's tap: its pin when the map knows one, else the file itself when it exists.
QCoro::Task<> openBrowserFile(HomeController &home, BrowserEntry entry);
// Scans the row's volume in the one scan slot; a backup volume's pending deletions
// follow, then pins, warnings and the reload.
QCoro::Task<> scanVolumeFromBrowser(HomeController &home, BrowserEntry entry);
void setBrowserSort(HomeController &home, const QString &key);

// The secondary-click menu of a file row: "open", "geotag", or none when dismissed.
enum class BrowserFileChoice {
    Open,
    Geotag
};
struct BrowserFileMenu {
    QPoint position;
    bool hasLocation = false;
};
using BrowserFileMenuPresenter
    = std::function<QCoro::Task<std::optional<BrowserFileChoice>>(QObject *uiContext, BrowserFileMenu menu)>;
void setBrowserFileMenuPresenter(BrowserFileMenuPresenter presenter);
QCoro::Task<> showBrowserFileMenu(
    HomeController &home, BrowserEntry entry, QPoint position, std::optional<QString> folder);

// The level a folder placement from the browser belongs to (none at the top level).
std::optional<GeotagFolderScope> browserGeotagScope(const QList<LocationEntry> &path);
// The folder geotag button: the current folder with its label and level.
void startBrowserFolderGeotag(HomeController &home);
// The show-on-map button: the level's located files as the page's pins.
void showBrowserFilesOnMap(HomeController &home);
// The folder geotag button is offered: a known folder holding a file without a position.
bool browserFolderNeedsGeotag(const HomeController &home);

// The list as the actions see it while it is on screen: its offset is saved per level
// and restored on the way back up.
class BrowserViewport {
public:
    virtual ~BrowserViewport() = default;
    virtual qreal scrollOffset() const = 0;
    virtual void scrollToOffset(qreal offset) = 0;
};
void attachBrowserList(HomeController &home, BrowserViewport *list);
void detachBrowserList(HomeController &home, BrowserViewport *list);
BrowserViewport *attachedBrowserList(const HomeController &home);

} // namespace corvanta
