/*
 * Carries out what the user does with files in the grid, the unsafe list and the detail panel:
 * taps, the context menu, deletion, and walking to neighbouring files. Most actions are coroutines
 * that take the pin by value and watch the controller through a QPointer, since either could be
 * gone after a wait. Dialogs and menus go through replaceable presenters. The grid's scroll offset
 * is stored on the controller when a tap opens the panel and handed back to whichever grid is
 * attached after the panel closes.
 */
#include "shell/file_actions.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <utility>

#include "core/format_bytes.h"
#include "core/log_service.h"
#include "map/shown_path.h"
#include "platform/clock.h"
#include "safety/delete_dialog.h"
#include "shell/dialog_steps.h"
#include "shell/file_kinds.h"
#include "shell/home_controller.h"
#include "shell/notice.h"
#include "shell/system_open.h"
#include "shell/thumbnail_loader.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr int kTileStep = 140;
constexpr qint64 kNoticeMs = 4000;

InfoDialogPresenter &infoPresenter()
{
    static InfoDialogPresenter presenter;
    return presenter;
}

FileMenuPresenter &menuPresenter()
{
    static FileMenuPresenter presenter;
    return presenter;
}

// Maps each controller to its grid without owning either one. A grid has to detach itself before
// it is destroyed, or the pointer left here would dangle.
QHash<const HomeController *, GridViewport *> &attachedGrids()
{
    static QHash<const HomeController *, GridViewport *> grids;
    return grids;
}

QCoro::Task<> showInfo(QObject *uiContext, QString title, QString text)
{
    // With no presenter set, the message is dropped and the caller simply carries on.
    if (!infoPresenter())
        co_return;
    QCoro::Task<> shown = infoPresenter()(uiContext, std::move(title), std::move(text));
    co_await std::move(shown);
}

qsizetype indexOfId(const QList<MapPin> &pins, const QString &id)
{
    for (qsizetype i = 0; i < pins.size(); ++i) {
        if (pins.at(i).id == id)
            return i;
    }
    return -1;
}

// "open" and "explorer": the shown path, else the first reachable copy, else the notice.
QCoro::Task<> openOrReveal(HomeController &home, MapPin pin, bool reveal)
{
    // The controller can be destroyed while this coroutine is suspended, so `alive` is tested
    // after each wait before `home` is used again.
    QPointer<HomeController> alive(&home);
    QCoro::Task<QString> resolving = home.map().resolveShownPath(pin);
    QString path = co_await std::move(resolving);
    if (!alive)
        co_return;
    if (!existsOnDisk(path)) {
        QCoro::Task<std::optional<QString>> finding = home.map().findReachableCopy(pin.id);
        const std::optional<QString> copy = co_await std::move(finding);
        if (!alive)
            co_return;
        if (!copy) {
            home.showNotice(currentTexts().fileNotReachableText(pin.name), kNoticeMs);
            co_return;
        }
        // From here on the copy's path stands in for the shown one, for opening as well as for
        // revealing.
        path = *copy;
    }
    QCoro::Task<> opening = reveal ? revealInFinder(path) : openWithSystem(path);
    co_await std::move(opening);
}

} // namespace

int gridColumns(int viewportWidth)
{
    // A width of 1000 gives 1000 / 140 = 7 columns. A width of 300 gives 2, raised to 3, and
    // anything from 2800 up stays at 20. The result is never 0, so callers can divide by it.
    return qBound(3, viewportWidth / kTileStep, 20);
}

bool isVideoPin(const MapPin &pin)
{
    return pin.mediaKind == QLatin1String("video");
}

bool isDocOrAudioPin(const MapPin &pin)
{
    return !isVideoPin(pin) && isDocumentOrAudioName(pin.name);
}

QString tileTooltip(const MapPin &pin, bool notFoundBadge, const AppLocalizations &texts)
{
    QString text = pin.name;
    if (notFoundBadge)
        text += QLatin1Char('\n') + texts.fileNotFoundOnDiskText();
    text += QLatin1Char('\n');
    if (pin.createdAt)
        text += QDateTime::fromMSecsSinceEpoch(*pin.createdAt).toString(QStringLiteral("yyyy-MM-dd"));
    return text;
}

QUrl pinThumbnailUrl(const HomeController &home, const MapPin &pin)
{
    // The refresh counter goes into the URL, so raising it makes the grid ask for its thumbnails
    // under new URLs.
    return thumbnailUrl(pin.id, const_cast<HomeController &>(home).map().thumbRefreshCounter(), pin.path);
}

QCoro::Task<TileFacts> deriveTileFacts(HomeController &home, MapPin pin)
{
    TileFacts facts;
    const bool docOrAudio = isDocOrAudioPin(pin);
    // Documents and audio skip the disk check, so their facts keep an empty path, `exists` false
    // and no badge. For them `exists` says nothing about the disk.
    if (!docOrAudio) {
        QPointer<HomeController> alive(&home);
        QCoro::Task<QString> resolving = home.map().resolveShownPath(pin);
        facts.shownPath = co_await std::move(resolving);
        if (!alive)
            co_return facts;
        // The badge needs a missing file, a backslash in its path and at most one copy. A missing
        // "/a/b.jpg" can therefore be logged without getting a badge.
        facts.exists = existsOnDisk(facts.shownPath);
        if (!facts.shownPath.isEmpty() && !facts.exists && home.map().noteThumbMissing(pin.id)) {
            log(QStringLiteral("THUMB_MISSING hash=") + pin.id + QStringLiteral(" name=") + pin.name
                + QStringLiteral(" path=") + facts.shownPath + QStringLiteral(" (raw=") + pin.path + QLatin1Char(')'));
        }
        // Only a path in the other system's form (a drive letter) raises the badge.
        facts.notFoundBadge = !facts.exists && facts.shownPath.contains(QLatin1Char('\\')) && pin.copies <= 1;
    }
    facts.tooltip = tileTooltip(pin, facts.notFoundBadge, currentTexts());
    co_return facts;
}

QCoro::Task<> onFileTileTap(HomeController &home, MapPin pin)
{
    // While anything is selected, a tap only changes the selection, whatever the kind of file.
    if (!home.selectedFileIds().isEmpty()) {
        toggleFileSelection(home, pin.id);
        co_return;
    }
    if (isDocOrAudioPin(pin)) {
        QPointer<HomeController> alive(&home);
        QCoro::Task<QString> resolving = home.map().resolveShownPath(pin);
        const QString path = co_await std::move(resolving);
        if (!alive)
            co_return;
        if (existsOnDisk(path)) {
            QCoro::Task<> opening = openWithSystem(path);
            co_await std::move(opening);
            co_return;
        }
        const AppLocalizations &texts = currentTexts();
        QCoro::Task<> shown
            = showInfo(home.uiContext(), texts.fileUnavailableText(), texts.fileNotReachableHintText(pin.name));
        co_await std::move(shown);
        co_return;
    }
    GridViewport *grid = attachedFileGrid(home);
    // Stored before the panel opens, because closeDetailPanel reads it to bring the grid back. The
    // 0 used without a grid makes that step do nothing.
    home.setGridScrollOffset(grid ? grid->scrollOffset() : 0.0);
    home.map().openDetail(std::move(pin), clock().monotonicMs());
}

void toggleFileSelection(HomeController &home, const QString &fingerprint)
{
    home.toggleFileSelection(fingerprint);
}

void clearFileSelection(HomeController &home)
{
    home.clearFileSelection();
}

InfoDialogPresenter setInfoDialogPresenter(InfoDialogPresenter presenter)
{
    // Hands back the previous presenter, so a caller can put it back afterwards.
    return std::exchange(infoPresenter(), std::move(presenter));
}

QList<FileMenuEntry> fileMenuEntries(const AppLocalizations &texts, bool isVideo, bool isSelected)
{
    // The value strings are matched literally in showFileContextMenu; a new entry needs a branch
    // there, or choosing it does nothing.
    return {
        {QStringLiteral("select"), isSelected ? HomeIcon::CheckCircle : HomeIcon::Check,
            isSelected ? texts.deselectText() : texts.selectText(), false, 0},
        {QStringLiteral("open"), isVideo ? HomeIcon::Video : HomeIcon::MoveToFolder, texts.openWithText(), false, 1},
        {QStringLiteral("explorer"), HomeIcon::FolderOpen, texts.showInFinderText(), false, 1},
        {QStringLiteral("geotag"), HomeIcon::Compass, texts.fixLocationText(), false, 2},
        {QStringLiteral("delete"), HomeIcon::Delete, texts.removeFromAppText(), true, 3},
    };
}

FileMenuPresenter setFileMenuPresenter(FileMenuPresenter presenter)
{
    return std::exchange(menuPresenter(), std::move(presenter));
}

QCoro::Task<> showFileContextMenu(HomeController &home, MapPin pin, QPoint globalPos, bool isVideo, bool isSelected)
{
    QPointer<HomeController> alive(&home);
    // The guard first: the map comes back however this ends, a throw included.
    MapHiddenGuard mapHidden(home);
    markDialogOpen(home);
    std::optional<QString> choice;
    if (menuPresenter()) {
        QCoro::Task<std::optional<QString>> shown
            = menuPresenter()(home.uiContext(), globalPos, fileMenuEntries(currentTexts(), isVideo, isSelected));
        choice = co_await std::move(shown);
    }
    // A dismissed menu ends here, and the guard's destructor shows the map again.
    if (!alive || !choice)
        co_return;
    const QString value = *choice;
    if (value == QLatin1String("select")) {
        toggleFileSelection(home, pin.id);
        // close() shows the map now rather than when the coroutine ends. The open branch needs
        // this more, as it goes on to wait for the system.
        mapHidden.close();
    } else if (value == QLatin1String("open") || value == QLatin1String("explorer")) {
        mapHidden.close();
        QCoro::Task<> acting = openOrReveal(home, std::move(pin), value == QLatin1String("explorer"));
        co_await std::move(acting);
    } else if (value == QLatin1String("geotag")) {
        mapHidden.close();
        home.map().startFileGeotag(pin.id, pin.name);
    } else if (value == QLatin1String("delete")) {
        // With a selection present, delete works on the whole selection. The clicked file is
        // passed to selectFile first, so the batch is asked for only after that call.
        if (!home.selectedFileIds().isEmpty()) {
            home.selectFile(pin.id);
            // The batch delete hides the map around its own dialog.
            mapHidden.close();
            QCoro::Task<> deleting = home.safety().deleteSelectedFiles();
            co_await std::move(deleting);
            co_return;
        }
        // The outer guard is still held here, so the map is not brought back between the menu and
        // the delete dialog.
        QCoro::Task<> deleting = deleteFileFromMenu(home, std::move(pin));
        co_await std::move(deleting);
    }
}

QCoro::Task<> deleteFileFromMenu(HomeController &home, MapPin pin)
{
    QPointer<HomeController> alive(&home);
    std::optional<DeleteScope> scope;
    {
        // The block ends the guard as soon as the dialog has answered, so the map is not kept
        // hidden while the deletion runs.
        MapHiddenGuard mapHidden(home);
        markDialogOpen(home);
        const AppLocalizations &texts = currentTexts();
        QCoro::Task<std::optional<DeleteScope>> asking
            = deleteFileDialog(home.uiContext(), texts.deleteFileText(), texts.deleteItemConfirmText(pin.name));
        scope = co_await std::move(asking);
    }
    if (!alive || !scope)
        co_return;
    QCoro::Task<> deleting = home.safety().deleteOneFile(pin.id, *scope);
    co_await std::move(deleting);
    if (!alive)
        co_return;
    // The pin leaves the map's lists only after the deletion has finished; an exception from it
    // skips this line.
    home.map().dropPins({pin.id});
}

QString unsafeSizeText(qint64 bytes)
{
    // The limits belong to the smaller unit: 1024 gives "1024 B", 1536 gives "2 KB", 1048576 gives
    // "1024 KB" and 1572864 gives "1.5 MB".
    if (bytes <= 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes <= 1048576)
        return formatDecimalHalfUp(double(bytes) / 1024.0, 0) + QStringLiteral(" KB");
    return formatDecimalHalfUp(double(bytes) / 1048576.0, 1) + QStringLiteral(" MB");
}

QString unsafeDateText(qint64 createdAtMs)
{
    if (createdAtMs < 1)
        return {};
    return QDateTime::fromMSecsSinceEpoch(createdAtMs).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Turns a row of the unsafe list into a pin the detail panel can show. A row without a hash has no
// identity and gives nothing.
std::optional<MapPin> unsafeRowToPin(const HomeController &homeConst, const QVariantMap &row)
{
    const QString hash = row.value(QStringLiteral("hash")).toString();
    if (hash.isEmpty())
        return std::nullopt;
    auto &home = const_cast<HomeController &>(homeConst);
    const QList<MapPin> &gps = home.map().gpsPins();
    // A pin already known by its position is preferred, as it carries more than the row does. Only
    // otherwise is one built from the row's fields.
    const qsizetype at = indexOfId(gps, hash);
    if (at >= 0)
        return gps.at(at);
    MapPin pin;
    pin.id = hash;
    pin.path = row.value(QStringLiteral("path")).toString();
    pin.name = row.value(QStringLiteral("name")).toString();
    // A missing or unreadable value converts to 0, which leaves createdAt unset instead of showing
    // a date in 1970.
    const qint64 created = row.value(QStringLiteral("created_at")).toLongLong();
    if (created >= 1)
        pin.createdAt = created;
    pin.size = row.value(QStringLiteral("size")).toLongLong();
    pin.copies = 0;
    pin.isSafe = false;
    pin.mediaKind = QStringLiteral("photo");
    return pin;
}

void openUnsafeFileDetail(HomeController &home, const QVariantMap &row)
{
    const QString hash = row.value(QStringLiteral("hash")).toString();
    QList<MapPin> pins;
    for (const QVariantMap &entry : home.map().unsafeFiles()) {
        if (std::optional<MapPin> pin = unsafeRowToPin(home, entry))
            pins.append(std::move(*pin));
    }
    // The position is looked up in the converted list, not in the rows, because rows without a
    // hash were dropped and the two can differ.
    const qsizetype at = hash.isEmpty() ? -1 : indexOfId(pins, hash);
    if (at < 0)
        return;
    // Copied out first, since the next call moves the whole list away.
    MapPin shown = pins.at(at);
    home.map().openDetail(std::move(shown), std::nullopt, std::move(pins));
}

DetailNavigation detailNavigation(const HomeController &homeConst, const MapPin &shown)
{
    auto &home = const_cast<HomeController &>(homeConst);
    const MapPart &map = home.map();
    const QList<MapPin> *list = nullptr;
    qsizetype index = -1;
    // When the panel was opened from the unsafe list, only that list is walked. A file not found
    // in it gets no neighbours, and the other lists are not tried.
    if (map.unsafeListItem()) {
        list = &*map.unsafeListItem();
        index = indexOfId(*list, shown.id);
    } else {
        index = indexOfId(map.filteredPins(), shown.id);
        list = &map.filteredPins();
        if (index < 0) {
            list = &map._recentFiles();
            index = indexOfId(*list, shown.id);
        }
    }
    DetailNavigation nav;
    nav.file = shown;
    // An index of -1 fails both tests and leaves both neighbours empty. In a list of three, index
    // 0 has only a next file and index 2 only a previous one.
    if (index > 0)
        nav.previous = list->at(index - 1);
    if (index >= 0 && index < list->size() - 1)
        nav.next = list->at(index + 1);
    return nav;
}

void showFileInPanel(HomeController &home, MapPin pin)
{
    home.map().selectPin(std::move(pin));
}

void closeDetailPanel(HomeController &home)
{
    // Read before the panel closes, so that nothing closeDetail does can affect the value to
    // restore.
    const qreal offset = home.gridScrollOffset();
    home.volumes().stampScanEnded();
    home.map().closeDetail();
    if (offset <= 0)
        return;
    QPointer<HomeController> alive(&home);
    // After the frame that shows the grid again.
    QTimer::singleShot(0, &home, [alive, offset] {
        if (!alive)
            return;
        // The grid is looked up when the timer fires, because the one on screen by then may not be
        // the one that was tapped.
        if (GridViewport *grid = attachedFileGrid(*alive))
            grid->scrollToOffset(offset);
    });
}

void attachFileGrid(HomeController &home, GridViewport *grid)
{
    attachedGrids().insert(&home, grid);
}

void rememberGridScroll(HomeController &home, qreal offset)
{
    home.setGridScroll(offset);
}

void detachFileGrid(HomeController &home, GridViewport *grid)
{
    // Removes the entry only if it still names this grid. If a new grid attaches before the old
    // one is destroyed, the old one's detach leaves the new entry in place.
    if (attachedGrids().value(&home) == grid)
        attachedGrids().remove(&home);
}

GridViewport *attachedFileGrid(const HomeController &home)
{
    // Gives nullptr when no grid is attached, so callers have to test the result.
    return attachedGrids().value(&home);
}

} // namespace corvanta
