/*
 * Prepares the facts the file details panel shows about one file, from database rows to finished
 * text. The text of fileLocationsQuery yields rows that fileLocationFromRow reads by column name;
 * arrangeFileLocations then cuts them to one entry per place, and that list feeds safetyLine and,
 * through it, safetyLineText. The other functions are independent helpers for size, time,
 * coordinates, folder and tags. Nothing here keeps state between calls, but the safety text
 * depends on the current language and the capture time on the computer's time zone.
 */
#include "dialogs/file_details_text.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <cmath>

#include "catalogue/sql_value.h"
#include "core/format_bytes.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr qint64 kGiB = 1024 * kMiB;
constexpr int kMaxSuggestions = 12;

// Brings both path styles to forward slashes, so that a stored path and a scan folder can be
// compared as text.
QString slashed(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text;
}

} // namespace

// Takes the file's hash as its one bound value. The column aliases are the names
// fileLocationFromRow looks up, so a rename has to be made in both. COALESCE passes over NULL
// only: a volume with an empty label keeps that empty label and does not fall back to its root
// path.
QString fileLocationsQuery()
{
    return QStringLiteral(
        "SELECT fc.path, dir(fc.path) as phone_folder, fc.status, fc.volume_id, fc.device_id, v.scan_from as"
        " vol_scan_from, v.is_backup as is_backup, COALESCE(v.label, v.root_path, CASE WHEN fc.device_id = 'pc_local'"
        " THEN 'PC locale' WHEN fc.path = '' THEN 'Dispositivo' ELSE COALESCE( (SELECT s.value FROM settings s WHERE"
        " s.device_id = fc.device_id AND s.key = 'device_name'), fc.device_id) END) as location FROM copies fc JOIN"
        " files mf ON mf.id = fc.file_id LEFT JOIN volumes v ON v.id = fc.volume_id WHERE mf.hash = ? ORDER BY"
        " fc.status");
}

// A NULL path, folder or device id becomes an empty string, while the other columns stay absent.
// The difference matters later: an absent volume id makes the device the place, and an absent
// backup flag does not count as a backup.
FileLocation fileLocationFromRow(const ResultRow &row)
{
    FileLocation entry;
    entry.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    entry.phoneFolder = readOptionalColumn<QString>(row, u"phone_folder").value_or(QString());
    entry.status = readOptionalColumn<qint64>(row, u"status");
    entry.volumeId = readOptionalColumn<qint64>(row, u"volume_id");
    entry.deviceId = readOptionalColumn<QString>(row, u"device_id").value_or(QString());
    entry.volScanFrom = readOptionalColumn<QString>(row, u"vol_scan_from");
    entry.isBackup = readOptionalColumn<qint64>(row, u"is_backup");
    entry.location = readOptionalColumn<QString>(row, u"location");
    return entry;
}

QList<FileLocation> arrangeFileLocations(const QList<FileLocation> &rows)
{
    QList<FileLocation> withPath;
    QList<FileLocation> withoutPath;
    for (const FileLocation &entry : rows) {
        // An absent status is not equal to 2, so such a row is kept.
        if (entry.status == 2)
            continue;
        (entry.path.isEmpty() ? withoutPath : withPath).append(entry);
    }
    QList<FileLocation> result;
    QSet<QString> places;
    // The first entry of a place wins, so the group with paths must be walked first. If one phone
    // has a row without a path and then one with a path, the second is kept.
    for (const QList<FileLocation> *group : {&withPath, &withoutPath}) {
        for (const FileLocation &entry : *group) {
            // Tests whether a volume id is present, not its value, so id 0 is still a volume.
            const QString place = entry.volumeId ? QString::number(*entry.volumeId) : entry.deviceId;
            if (places.contains(place))
                continue;
            places.insert(place);
            result.append(entry);
        }
    }
    return result;
}

// The unit is chosen before rounding: 1,048,575 bytes is below kMiB, so it shows as "1024 KB", not
// "1.0 MB".
QString detailSizeText(qint64 size)
{
    if (size <= 0)
        return QString();
    if (size < kMiB)
        return formatDecimalHalfUp(double(size) / kKiB, 0) + QStringLiteral(" KB");
    if (size < kGiB)
        return formatDecimalHalfUp(double(size) / kMiB, 1) + QStringLiteral(" MB");
    return formatDecimalHalfUp(double(size) / kGiB, 1) + QStringLiteral(" GB");
}

std::optional<QPair<QString, QString>> gpsCoordinates(double lat, double lng)
{
    // NaN compares unequal to 0, so only the finite test stops it.
    if (!std::isfinite(lat) || !std::isfinite(lng) || lat == 0 || lng == 0)
        return std::nullopt;
    // QString::number ignores the locale: always a point.
    return QPair<QString, QString>(QString::number(lat, 'f', 4), QString::number(lng, 'f', 4));
}

QString captureTimeText(std::optional<qint64> createdAtMs)
{
    if (!createdAtMs)
        return QString();
    // Tests for presence only, so a stored 0 is a real time and shows the start of 1970 in local
    // time.
    return QDateTime::fromMSecsSinceEpoch(*createdAtMs).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// With path "D:\Foto\2023\a.jpg" and scan folder "D:\Foto", the prefix "D:/Foto/" is cut,
// "2023/a.jpg" is split, the file name is dropped and "2023" remains. A path outside the scan
// folder keeps all its folders.
QString locationFolderText(const FileLocation &entry, const QString &mediaKind)
{
    const QString path = slashed(entry.path);
    if (path.isEmpty()) {
        if (mediaKind == QLatin1String("photo") || mediaKind == QLatin1String("video"))
            return QStringLiteral("DCIM/Camera");
        return QString();
    }
    QString scanFrom = slashed(entry.volScanFrom.value_or(QString()));
    QString rest = path;
    if (!scanFrom.isEmpty()) {
        // The closing slash makes the match end at a folder boundary; without it "D:/Foto" would
        // also match "D:/Foto2/a.jpg".
        if (!scanFrom.endsWith(QLatin1Char('/')))
            scanFrom += QLatin1Char('/');
        if (rest.startsWith(scanFrom))
            rest = rest.mid(scanFrom.size());
    }
    QStringList pieces = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A lone piece stays, so a file directly in the scan folder gives its own name instead of an
    // empty text.
    if (pieces.size() > 1)
        pieces.removeLast();
    return pieces.join(QLatin1Char('/'));
}

QString locationLabel(const FileLocation &entry)
{
    return entry.location.value_or(QStringLiteral("?"));
}

// A non-empty list decides both the count and the safe flag; the pin's own values serve only when
// the list is empty.
SafetyLine safetyLine(const QList<FileLocation> &locations, const MapPin &file)
{
    const int count = locations.isEmpty() ? file.copies : int(locations.size());
    bool safe = file.isSafe;
    if (!locations.isEmpty()) {
        safe = std::any_of(
            locations.cbegin(), locations.cend(), [](const FileLocation &entry) { return entry.isBackup == 1; });
    }
    if (safe)
        return {SafetyLineKind::Safe, count};
    // Asked before the count, so a file with a path gets this kind even when its count is 0. A
    // count below 1 can only come from the pin, since a non-empty list has at least one entry.
    if (!file.path.isEmpty())
        return {SafetyLineKind::NoExternalBackup, count};
    if (count < 1)
        return {SafetyLineKind::NoSafeLocation, count};
    return {SafetyLineKind::PhoneOnly, count};
}

QString safetyLineText(const SafetyLine &line)
{
    const AppLocalizations &t = currentTexts();
    switch (line.kind) {
    case SafetyLineKind::Safe:
        return t.locationSafeText(t.locationCountText(line.count));
    case SafetyLineKind::NoExternalBackup:
        return t.locationNoExternalBackupText(t.locationCountText(line.count));
    case SafetyLineKind::NoSafeLocation:
        return t.noSafeLocationText();
    case SafetyLineKind::PhoneOnly:
        return t.locationPhoneOnlyText(t.locationCountText(line.count));
    }
    return QString();
}

// Tags are compared exactly, the typed text without regard to case. With the tag "Mare" and the
// input " ma ", "Mare" is left out as already set and "Roma" is offered.
QStringList visibleTagSuggestions(const QStringList &suggestions, const QStringList &tags, const QString &tagInput)
{
    const QString query = tagInput.trimmed().toLower();
    QStringList visible;
    for (const QString &suggestion : suggestions) {
        if (tags.contains(suggestion))
            continue;
        if (!query.isEmpty() && !suggestion.toLower().contains(query))
            continue;
        visible.append(suggestion);
        // Counts only accepted suggestions, so those filtered out take no place in the limit.
        if (visible.size() == kMaxSuggestions)
            break;
    }
    return visible;
}

// Unlike the locations statement, this one also drops rows whose status is NULL, since NULL is in
// no list. An unknown hash makes the inner SELECT NULL and gives no rows.
QString fileCopiesToOpenQuery()
{
    // The device column tells the computer's copies from a phone's.
    return QStringLiteral(
        "SELECT fc.path, fc.volume_id, fc.device_id, v.scan_from, v.root_path FROM copies fc LEFT JOIN volumes v ON"
        " v.id = fc.volume_id WHERE fc.file_id = (SELECT id FROM files WHERE hash = ?) AND fc.path != '' AND"
        " fc.status IN (0,1) ORDER BY fc.id DESC");
}

} // namespace corvanta
