#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"

namespace corvanta {

// The browser level a folder placement belongs to: a volume (or a phone or iCloud
// source) and the folder below it. Stored copy paths are relative to that source, so a
// folder is matched on its source and its relative path, never on the shown path.
struct GeotagFolderScope {
    std::optional<qint64> volumeId; // a volume level
    std::optional<QString> deviceId; // a phone or iCloud level
    QString relPath; // empty: the source's own level

    friend bool operator==(const GeotagFolderScope &, const GeotagFolderScope &) = default;
};

// A located file of a browser folder, as the show-on-map button sends it.
struct LocatedFile {
    QString hash;
    QString name;
    std::optional<double> lat;
    std::optional<double> lng;
    std::optional<qint64> copies;
};

// A statement with its arguments in order.
struct BoundStatement {
    QString sql;
    SqlArgs args;
};

// Files of the scope without a position: counted (without one fingerprint), counted, and
// listed with the path of each one's first live copy (home-folder copies first).
BoundStatement folderOfferCountStatement(const GeotagFolderScope &scope, const QString &exceptHash);
BoundStatement folderCountStatement(const GeotagFolderScope &scope);
BoundStatement folderRowsStatement(const GeotagFolderScope &scope, const QString &homePattern);
// The same for a local calendar day ("YYYY-MM-DD").
BoundStatement dayOfferCountStatement(const QString &day, const QString &exceptHash);
BoundStatement dayRowsStatement(const QString &day, const QString &homePattern);
// The first live copy of one file, home-folder copies first.
BoundStatement firstLiveCopyStatement(const QString &hash, const QString &homePattern);

// The page's geotag mode: banner with any text shown unchanged, and its end.
QString geotagBannerScript(const QString &text);
QString geotagCancelScript();

// A coordinate as notices write it: 4 decimals, C locale.
QString noticeCoordinate(double value);

// The follow-up after one file was placed.
struct GeotagFollowUp {
    QString name;
    QString folder; // the folder as shown
    qint64 folderCount = 0; // 0: no folder choice
    QString day;
    qint64 dayCount = 0; // 0: no day choice
};
enum class GeotagFollowUpAnswer {
    None,
    Folder,
    Date
};
// None when dismissed.
using GeotagFollowUpPresenter
    = std::function<QCoro::Task<std::optional<GeotagFollowUpAnswer>>(QObject *uiContext, GeotagFollowUp offer)>;
// True "assign"; false "cancel" or dismissed.
using GeotagFolderPresenter = std::function<QCoro::Task<bool>(QObject *uiContext, qint64 count, QString folder)>;
// Set when the library loads (the screens' side); tests put recorders in. Each setter
// hands back the one it replaced.
GeotagFollowUpPresenter setGeotagFollowUpPresenter(GeotagFollowUpPresenter presenter);
GeotagFolderPresenter setGeotagFolderPresenter(GeotagFolderPresenter presenter);
QCoro::Task<std::optional<GeotagFollowUpAnswer>> askGeotagFollowUp(QObject *uiContext, GeotagFollowUp offer);
QCoro::Task<bool> askGeotagFolder(QObject *uiContext, qint64 count, QString folder);

} // namespace corvanta
