#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"

namespace corvanta {

class AppLocalizations;
class CatalogueDatabase;
class HomeController;
class SqlExecutor;
class SqlValue;
struct Volume;

// One open level of the location browser: a source (volume, phone, iCloud) or a
// folder below one. No `deviceId` means a volume level.
struct LocationEntry {
    qint64 id = -1; // the volume id; -1 for a phone or iCloud source and its folders
    QString label;
    std::optional<QString> scanFrom;
    std::optional<QString> relPath;
    std::optional<QString> rootPath;
    std::optional<QString> deviceId;
    double scrollOffset = 0.0; // saved when a deeper level opens

    bool isVolumeLevel() const { return !deviceId.has_value(); }
    friend bool operator==(const LocationEntry &, const LocationEntry &) = default;
};

// One row of the browser. Which members are set depends on the kind; an unset member
// is a key the row does not have.
struct BrowserEntry {
    enum class Kind {
        Device,
        Volume,
        Folder,
        File
    };
    Kind type = Kind::File;

    std::optional<qint64> id;
    std::optional<QString> deviceId;
    std::optional<QString> label;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<QString> relPath;
    std::optional<qint64> total;
    std::optional<qint64> size;
    std::optional<qint64> createdAt; // "created_at", epoch ms
    std::optional<qint64> lastScanned;
    std::optional<bool> isBackup;
    std::optional<qint64> red;
    std::optional<qint64> blue;
    std::optional<qint64> green;
    std::optional<QString> path;
    std::optional<QString> hash;
    std::optional<QString> name;
    std::optional<QString> mediaType;
    std::optional<qint64> copies;
    std::optional<bool> isSafe;
    std::optional<double> lat;
    std::optional<double> lng;

    bool isFile() const { return type == Kind::File; }
    friend bool operator==(const BrowserEntry &, const BrowserEntry &) = default;
};

// A volume the top level lists: not ignored and with a scan folder. An empty scan
// folder is a whole disk chosen at its root, which counts.
bool isScannableVolume(const Volume &volume);

// The media kind of a file row as text: stored numbers mapped, stored text kept.
QString browserMediaKind(const SqlValue *stored);


// Replaces `browserEntries` with the rows of the level on top of `browserPath`. Only the
// newest load started writes the count cache and publishes; an older one that ends
// later changes nothing. An error leaves `browserLoading` true and passes on.
QCoro::Task<> loadLocationBrowser(HomeController &home);

// The rows of one level as the loader builds them (no state touched); for the screen's
// callers and the benchmark.
QCoro::Task<QList<BrowserEntry>> loadBrowserLevel(
    const CatalogueDatabase &catalogue, std::optional<LocationEntry> top, bool onlyHere, VolumeRootMap volumeRoots);

// Display order: folders before files in both directions, then the sort key.
int compareBrowserEntries(const BrowserEntry &a, const BrowserEntry &b, const QString &sortKey, bool ascending);
// A sorted copy (stable, so equal rows keep the loader's order).
QList<BrowserEntry> sortedBrowserEntries(const QList<BrowserEntry> &entries, const QString &sortKey, bool ascending);

// Sizes in units of 1024, halves rounded up: "" for 0, "1023 B", "2 KB", "1.3 MB", "1.00 GB".
QString formatBrowserSize(qint64 bytes);

// The colours that carry meaning in the browser.
namespace browserColours {
inline QColor green()
{
    return QColor(0x4c, 0xaf, 0x50);
}
inline QColor blue()
{
    return QColor(0x21, 0x96, 0xf3);
}
inline QColor red()
{
    return QColor(0xf4, 0x43, 0x36);
}
inline QColor orange()
{
    return QColor(0xff, 0x98, 0x00);
}
} // namespace browserColours

// The last-scan line of a volume row and its colour (green up to 7 days, orange to 30,
// red beyond and for never); a time in the future reads as today.
struct ScanAge {
    QString text;
    QColor colour;
};
ScanAge volumeScanAgeText(std::optional<qint64> lastScanned, const AppLocalizations &texts);

// The folder path of the current level ("<scan folder>/<rel>/"), none at the top or
// without a scan folder.
std::optional<QString> browserFolderPath(const QList<LocationEntry> &path);

// The breadcrumb: "Volumes › <label> › ...", with the only-here suffix when it is on.
QString browserBreadcrumb(const HomeController &home, const AppLocalizations &texts);

} // namespace corvanta
