/*
 * Carries out the location browser's actions as free functions over a HomeController, which holds
 * the browser and map state. Actions that change the level change the path first and then reload
 * the rows with loadLocationBrowser(). The controller can go away during a wait, so a QPointer is
 * checked before it is used again. Kept outside the controller are the list on screen for each
 * controller, used to save and restore scroll offsets, and the presenter of the file menu.
 */
#include "shell/browser_actions.h"

#include <QHash>
#include <QPointer>

#include "core/detached.h"
#include "map/shown_path.h"
#include "platform/clock.h"
#include "shell/dialog_steps.h"
#include "shell/home_controller.h"
#include "shell/system_open.h"
#include "shell/volume_actions.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// One list per controller, not owned: a list has to be detached before it is destroyed.
QHash<const HomeController *, BrowserViewport *> &attachedLists()
{
    static QHash<const HomeController *, BrowserViewport *> lists;
    return lists;
}

BrowserFileMenuPresenter &fileMenuPresenter()
{
    static BrowserFileMenuPresenter presenter;
    return presenter;
}

// Runs fn on the controller after ms, unless it is gone by then.
void later(HomeController &home, qint64 ms, std::function<void(HomeController &)> fn)
{
    // The timer may fire after the controller is deleted, so the callback holds a guarded pointer
    // and not the reference.
    QPointer<HomeController> alive(&home);
    clock().schedule(ms, false, [alive, fn = std::move(fn)] {
        if (alive)
            fn(*alive);
    });
}

} // namespace

QCoro::Task<> showLocationBrowser(HomeController &home)
{
    home.browser().setBrowserPath({});
    // Stamped before the preparation, so that map moves caused by opening do not reach
    // closeBrowserOnMapMove() as the user's own.
    home.map().stampProgrammaticMove(clock().monotonicMs());
    QPointer<HomeController> alive(&home);
    // The task gets its own statement for the reason given in appMain(); keep this form for the
    // other awaits.
    QCoro::Task<> preparing = prepareForAction(home);
    co_await std::move(preparing);
    if (!alive || !home.mounted())
        co_return;
    home.browser().openBrowser();
    home.map().selectPin(std::nullopt);
    QCoro::Task<> loading = loadLocationBrowser(home);
    co_await std::move(loading);
}

void focusMapWebView(HomeController &home)
{
    home.browser().closeBrowser();
    home.map().setHideMapWebView(false);
    // Both conditions are tested when the delay is over, since the screen or the page may have
    // changed meanwhile.
    later(home, kMapFocusDelayMs, [](HomeController &h) {
        if (h.mounted() && h.map().mapInitialized())
            h.map().runMapScript(QStringLiteral("try{window.focus();}catch(e){}"));
    });
}

void closeBrowserOnMapMove(HomeController &home)
{
    if (!home.browserOpen())
        return;
    // With a stamp of 10000, a move at 11200 is 1200 ms later and ignored; one at 11500 is no
    // longer below 1500 and closes the browser. Without a stamp the browser closes at once.
    const std::optional<qint64> stamp = home.map().lastProgrammaticMoveAt();
    if (stamp && clock().monotonicMs() - *stamp < kProgrammaticMoveWindowMs)
        return;
    focusMapWebView(home);
}

QCoro::Task<> openBrowserEntry(HomeController &home, BrowserEntry entry)
{
    // Read before the level changes, while the list still shows the rows being left. It stays
    // empty when no list is attached.
    std::optional<double> leftOffset;
    if (BrowserViewport *list = attachedBrowserList(home))
        leftOffset = list->scrollOffset();
    LocationEntry level;
    level.id = entry.id.value_or(-1);
    level.label = entry.label.value_or(QString());
    level.scanFrom = entry.scanFrom;
    level.relPath = entry.relPath;
    level.rootPath = entry.rootPath;
    level.deviceId = entry.deviceId;
    home.browser().enterBrowserLevel(std::move(level), leftOffset);
    QCoro::Task<> loading = loadLocationBrowser(home);
    co_await std::move(loading);
}

QCoro::Task<> browserGoUp(HomeController &home)
{
    // An empty path is the top level, so going up from there leaves the browser and brings the map
    // back.
    if (home.browserPath().isEmpty()) {
        home.browser().leaveBrowser();
        home.map().setHideMapWebView(false);
        co_return;
    }
    home.browser().leaveBrowserLevel();
    QPointer<HomeController> alive(&home);
    QCoro::Task<> loading = loadLocationBrowser(home);
    co_await std::move(loading);
    if (!alive || home.browserPath().isEmpty())
        co_return; // the top level keeps no position
    // After the step up, the last level is the one now shown. Going up from A/B leaves A last, and
    // its stored offset, say 240, is applied; zero needs no scrolling.
    const double offset = home.browserPath().last().scrollOffset;
    if (offset <= 0)
        co_return;
    // After the frame that shows the reloaded rows.
    later(home, 0, [offset](HomeController &h) {
        if (BrowserViewport *list = attachedBrowserList(h))
            list->scrollToOffset(offset);
    });
}

void toggleBrowserOnlyHere(HomeController &home)
{
    home.browser().setBrowserOnlyHere(!home.browserOnlyHere());
    runDetached(loadLocationBrowser(home));
}

QCoro::Task<> openBrowserFile(HomeController &home, BrowserEntry entry)
{
    const QString hash = entry.hash.value_or(QString());
    // A pin whose id equals the file's hash wins over opening the file. With neither a pin nor a
    // file on disk, nothing happens.
    for (const MapPin &pin : home.map().gpsPins()) {
        if (pin.id == hash) {
            home.map().openDetail(pin, clock().monotonicMs());
            co_return;
        }
    }
    const QString path = entry.path.value_or(QString());
    if (!path.isEmpty() && existsOnDisk(path)) {
        QCoro::Task<> opening = openWithSystem(path);
        co_await std::move(opening);
    }
}

QCoro::Task<> scanVolumeFromBrowser(HomeController &home, BrowserEntry entry)
{
    const qint64 id = entry.id.value_or(-1);
    const std::optional<QString> path = home.volumes().mountedPath(id, entry.scanFrom.value_or(QString()));
    if (!path) {
        home.showNotice(currentTexts().diskNotConnectedNamedText(entry.label.value_or(QString())), kBrowserNoticeMs);
        co_return;
    }
    // One scan at a time: the slot is refused, never shared, and is given back on
    // every way out, so a failing scan cannot leave `scanning` set.
    std::unique_ptr<HomeScanSlot> slot = HomeScanSlot::tryClaim(home);
    if (!slot) {
        home.showNotice(currentTexts().scanAlreadyInProgressText(), kBrowserNoticeMs);
        co_return;
    }
    QPointer<HomeController> alive(&home);
    ScanFlags flags;
    flags.force = true;
    flags.immediate = true;
    QCoro::Task<> scanning = home.volumes().scanVolume(id, *path, flags);
    co_await std::move(scanning);
    if (!alive)
        co_return;
    // Runs after the scan has finished and while the slot is still held.
    if (entry.isBackup.value_or(false)) {
        QCoro::Task<> deleting = home.safety().applyPendingDeletions(id);
        co_await std::move(deleting);
        if (!alive)
            co_return;
    }
    // Given back before the pins and rows are reloaded, so that another scan need not wait for the
    // display.
    slot->release();
    QCoro::Task<> pins = home.map()._refreshPinsFromDb();
    co_await std::move(pins);
    if (!alive)
        co_return;
    runDetached(home.safety().checkBackupWarnings());
    QCoro::Task<> loading = loadLocationBrowser(home);
    co_await std::move(loading);
}

void setBrowserSort(HomeController &home, const QString &key)
{
    home.browser().sortBrowserBy(key);
}

void setBrowserFileMenuPresenter(BrowserFileMenuPresenter presenter)
{
    fileMenuPresenter() = std::move(presenter);
}

QCoro::Task<> showBrowserFileMenu(
    HomeController &home, BrowserEntry entry, QPoint position, std::optional<QString> folder)
{
    // A copy, so that setting another presenter while the menu is open does not destroy the
    // function in use.
    const BrowserFileMenuPresenter presenter = fileMenuPresenter();
    if (!presenter)
        co_return;
    BrowserFileMenu menu;
    menu.position = position;
    menu.hasLocation = entry.lat.has_value();
    QPointer<HomeController> alive(&home);
    QCoro::Task<std::optional<BrowserFileChoice>> asking = presenter(home.uiContext(), menu);
    const std::optional<BrowserFileChoice> choice = co_await std::move(asking);
    if (!alive || !choice)
        co_return;
    // Goes straight to the file, without the pin lookup that openBrowserFile() makes first.
    if (*choice == BrowserFileChoice::Open) {
        const QString path = entry.path.value_or(QString());
        if (!path.isEmpty() && existsOnDisk(path)) {
            QCoro::Task<> opening = openWithSystem(path);
            co_await std::move(opening);
        }
        co_return;
    }
    // The placement is made by content hash, so a row without one cannot be placed.
    const QString hash = entry.hash.value_or(QString());
    if (hash.isEmpty())
        co_return;
    home.map().startFileGeotag(hash, entry.name.value_or(QString()), folder.value_or(QString()), entry.createdAt,
        browserGeotagScope(home.browserPath()));
}

std::optional<GeotagFolderScope> browserGeotagScope(const QList<LocationEntry> &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const LocationEntry &top = path.last();
    GeotagFolderScope scope;
    // The device takes precedence over the volume. A level with id 7, no device and relPath
    // "2021/mare" gives volume 7 with that path; without a relPath the scope's path is empty.
    if (top.deviceId)
        scope.deviceId = top.deviceId;
    else
        scope.volumeId = top.id;
    scope.relPath = top.relPath.value_or(QString());
    return scope;
}

void startBrowserFolderGeotag(HomeController &home)
{
    const std::optional<QString> folder = browserFolderPath(home.browserPath());
    if (!folder || home.browserPath().isEmpty())
        return;
    home.map().startFolderGeotag(*folder, home.browserPath().last().label, browserGeotagScope(home.browserPath()));
}

void showBrowserFilesOnMap(HomeController &home)
{
    QList<LocatedFile> files;
    // Folders are left out. Files without a position are passed on too, with empty coordinates.
    for (const BrowserEntry &e : home.browserEntries()) {
        if (e.isFile())
            files.append(LocatedFile{e.hash.value_or(QString()), e.name.value_or(QString()), e.lat, e.lng, e.copies});
    }
    home.map().showBrowserFilesOnMap(files);
}

bool browserFolderNeedsGeotag(const HomeController &home)
{
    if (!browserFolderPath(home.browserPath()))
        return false;
    for (const BrowserEntry &e : home.browserEntries()) {
        // Half a position counts as none: a missing latitude or longitude is enough.
        if (e.isFile() && (!e.lat || !e.lng))
            return true;
    }
    return false;
}

void attachBrowserList(HomeController &home, BrowserViewport *list)
{
    attachedLists().insert(&home, list);
}

void detachBrowserList(HomeController &home, BrowserViewport *list)
{
    // A new list may attach before the old one detaches. The late detach then finds another list
    // registered and leaves it alone.
    if (attachedLists().value(&home) == list)
        attachedLists().remove(&home);
}

BrowserViewport *attachedBrowserList(const HomeController &home)
{
    // Null when no list is attached, so callers test the result.
    return attachedLists().value(&home);
}

} // namespace corvanta
