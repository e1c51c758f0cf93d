#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "shell/home_icons.h"

class QObject;

namespace corvanta {

class AppLocalizations;
class HomeController;

// ---- Tiles ----
// Grid columns for a viewport width (inside the scroll bar): one per 140 px, 3 to 20.
int gridColumns(int viewportWidth);

bool isVideoPin(const MapPin &pin);
// Documents and audio files (never a video): opened with the system, no thumbnail.
bool isDocOrAudioPin(const MapPin &pin);

// What a tile shows beyond its pin, worked out when it comes into view.
struct TileFacts {
    QString shownPath;
    bool exists = false;
    bool notFoundBadge = false;
    QString tooltip; // plain text
};
// Resolves the shown path, tests it and logs a missing file once per fingerprint.
QCoro::Task<TileFacts> deriveTileFacts(HomeController &home, MapPin pin);
// The name, the not-found line with the badge, the capture date (YYYY-MM-DD).
QString tileTooltip(const MapPin &pin, bool notFoundBadge, const AppLocalizations &texts);
QUrl pinThumbnailUrl(const HomeController &home, const MapPin &pin);

// ---- Taps and selection ----
// A tap: toggles while files are selected; opens documents and audio with the system
// (or says they are unavailable); else opens the detail panel, remembering the grid's
// offset (0 when the grid is not attached).
QCoro::Task<> onFileTileTap(HomeController &home, MapPin pin);
void toggleFileSelection(HomeController &home, const QString &fingerprint);
void clearFileSelection(HomeController &home);

// A message with one "OK" button, shown over `uiContext` (screens side; tests record).
using InfoDialogPresenter = std::function<QCoro::Task<>(QObject *uiContext, QString title, QString text)>;
InfoDialogPresenter setInfoDialogPresenter(InfoDialogPresenter presenter);

// ---- Context menu ----
struct FileMenuEntry {
    QString value; // "select", "open", "explorer", "geotag", "delete"
    HomeIcon icon;
    QString label;
    bool danger = false;
    int group = 0; // a divider stands between entries of different groups
};
QList<FileMenuEntry> fileMenuEntries(const AppLocalizations &texts, bool isVideo, bool isSelected);
// The menu at a point of the screen; answers the chosen value, none when dismissed.
using FileMenuPresenter = std::function<QCoro::Task<std::optional<QString>>(
    QObject *uiContext, QPoint globalPos, QList<FileMenuEntry> entries)>;
FileMenuPresenter setFileMenuPresenter(FileMenuPresenter presenter);

QCoro::Task<> showFileContextMenu(HomeController &home, MapPin pin, QPoint globalPos, bool isVideo, bool isSelected);
// The menu's single delete of a file that is not part of a selection.
QCoro::Task<> deleteFileFromMenu(HomeController &home, MapPin pin);

// ---- Unsafe-files list ----
// Up to 1,024 bytes "N B"; up to 1 MiB whole KiB (halves up) "N KB"; above, "N.N MB".
QString unsafeSizeText(qint64 bytes);
// Local "YYYY-MM-DD HH:MM" for a time of 1 or more, else empty.
QString unsafeDateText(qint64 createdAtMs);
std::optional<MapPin> unsafeRowToPin(const HomeController &home, const QVariantMap &row);
void openUnsafeFileDetail(HomeController &home, const QVariantMap &row);

// ---- Detail panel ----
// Where the shown file stands in the list it walks: the unsafe list it came from,
// else `filteredPins`, else `_recentFiles`. Only the neighbours are kept.
struct DetailNavigation {
    MapPin file;
    std::optional<MapPin> previous;
    std::optional<MapPin> next;
    bool hasPrevious() const { return previous.has_value(); }
    bool hasNext() const { return next.has_value(); }
};
DetailNavigation detailNavigation(const HomeController &home, const MapPin &shown);
void showFileInPanel(HomeController &home, MapPin pin);
// Closes the panel; after the next frame the grid goes back to where it was.
void closeDetailPanel(HomeController &home);

// The grid as the controller's actions see it while it is on screen.
class GridViewport {
public:
    virtual ~GridViewport() = default;
    virtual qreal scrollOffset() const = 0;
    virtual void scrollToOffset(qreal offset) = 0;
};
void attachFileGrid(HomeController &home, GridViewport *grid);
// The grid's scroll position kept between builds (`gridScroll`); no redraw.
void rememberGridScroll(HomeController &home, qreal offset);
void detachFileGrid(HomeController &home, GridViewport *grid);
GridViewport *attachedFileGrid(const HomeController &home);

} // namespace corvanta
