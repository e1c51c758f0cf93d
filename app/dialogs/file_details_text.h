#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "map/map_pin.h"

namespace corvanta {

class ResultRow;

// One place that holds the shown file, as the locations statement reads it.
struct FileLocation {
    QString path;
    QString phoneFolder;
    std::optional<qint64> status;
    std::optional<qint64> volumeId;
    QString deviceId;
    std::optional<QString> volScanFrom;
    std::optional<qint64> isBackup;
    std::optional<QString> location;
};

// The places of a file: every copy with its volume's label, the computer, or the phone.
QString fileLocationsQuery();
FileLocation fileLocationFromRow(const ResultRow &row);
// Missing copies dropped, copies with a path first (query order kept within each
// group), one entry per place (volume, else device).
QList<FileLocation> arrangeFileLocations(const QList<FileLocation> &rows);

// "1024 KB", "1.0 MB", "1.0 GB": units of 1024, halves up; empty for 0 or less.
QString detailSizeText(qint64 size);
// Both coordinates with four decimals, a point whatever the locale; none when either
// is missing or 0.
std::optional<QPair<QString, QString>> gpsCoordinates(double lat, double lng);
// "yyyy-MM-dd HH:mm" in local time; empty when unknown.
QString captureTimeText(std::optional<qint64> createdAtMs);

// The folder shown beside a location: the path below the volume's scan folder without
// the file name, or "DCIM/Camera" for a phone's photo or video without a path.
QString locationFolderText(const FileLocation &entry, const QString &mediaKind);
// The location's label, "?" when it has none.
QString locationLabel(const FileLocation &entry);

enum class SafetyLineKind {
    Safe,
    NoExternalBackup,
    NoSafeLocation,
    PhoneOnly
};
struct SafetyLine {
    SafetyLineKind kind;
    int count;
};
SafetyLine safetyLine(const QList<FileLocation> &locations, const MapPin &file);
QString safetyLineText(const SafetyLine &line);

// The suggestions offered under the tags: none the file has, those containing the
// typed text in any case, at most 12.
QStringList visibleTagSuggestions(const QStringList &suggestions, const QStringList &tags, const QString &tagInput);

// The newest copies of a file first, for opening one of them.
QString fileCopiesToOpenQuery();

} // namespace corvanta
