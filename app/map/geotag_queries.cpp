/*
 * Supplies the geotag feature with its SQL, its page scripts and the link to its dialogs. Each
 * statement carries its arguments in the order in which the question marks appear in the text, so
 * moving a clause means moving its argument. The folder statements share one scope condition,
 * which expects the copies table under the alias fc. The dialogs are reached through two
 * replaceable presenters, and asking while none is set gives the same result as a dismissed
 * dialog.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "map/geotag.h"

namespace corvanta {

namespace {

// The copies (alias fc) of the scope. An exact prefix: LIKE would read "_" and "%" as
// wildcards and fold letter case. A stored volume path may start with one "/"; a phone
// path is read as the browser lists it (backslashes as "/", leading "/" gone).
BoundStatement scopeCondition(const GeotagFolderScope &scope)
{
    // The closing slash makes the match end at a folder boundary: "Foto/2024/" does not match
    // "Foto/2024b/a.jpg". An empty relPath selects the forms that cover the whole source.
    const QString prefix = scope.relPath.isEmpty() ? QString() : scope.relPath + QLatin1Char('/');
    // The volume is tested first, so it decides when both ids are set.
    if (scope.volumeId) {
        if (prefix.isEmpty())
            return {QStringLiteral("fc.volume_id = ?"), sqlArgs(*scope.volumeId)};
        // The prefix is bound four times, as length and as text for each of the two forms. With
        // "Foto/" (length 5), "Foto/a.jpg" matches from character 1 and "/Foto/a.jpg" from
        // character 2.
        return {QStringLiteral("fc.volume_id = ? AND (substr(fc.path, 1, length(?)) = ?"
                               " OR (substr(fc.path, 1, 1) = '/' AND substr(fc.path, 2, length(?)) = ?))"),
            sqlArgs(*scope.volumeId, prefix, prefix, prefix, prefix)};
    }
    if (scope.deviceId) {
        if (prefix.isEmpty())
            return {QStringLiteral("fc.volume_id IS NULL AND fc.device_id = ? AND fc.path != ''"),
                sqlArgs(*scope.deviceId)};
        // char(92) is the backslash. "\DCIM\Camera\a.jpg" becomes "/DCIM/Camera/a.jpg", loses its
        // leading slash, and its first 12 characters are then compared with "DCIM/Camera/".
        return {QStringLiteral("fc.volume_id IS NULL AND fc.device_id = ?"
                               " AND substr(ltrim(replace(fc.path, char(92), '/'), '/'), 1, length(?)) = ?"),
            sqlArgs(*scope.deviceId, prefix, prefix)};
    }
    // A scope without a source gets a condition that is always false, so it matches no file
    // instead of the whole catalogue.
    return {QStringLiteral("0"), {}};
}

void append(SqlArgs &to, const SqlArgs &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// created_at holds milliseconds, and unixepoch expects seconds. The column is unqualified, so this
// suits queries that read from files alone: a joined table with the same column would make it
// ambiguous.
const QString kLocalDay = QStringLiteral("DATE(created_at/1000,'unixepoch','localtime') = ?");

// fileId is pasted into the SQL as an expression, so pass a column name, never outside text. The
// alias fc2 keeps the subquery apart from an outer fc. Its one question mark stands in the SELECT
// list and is therefore bound before those of the WHERE clause. The path is null when the file has
// no live copy.
QString firstLiveCopy(const QString &fileId)
{
    return QStringLiteral("(SELECT fc2.path FROM copies fc2 WHERE fc2.file_id = %1 AND fc2.status IN (0,1)"
                          " ORDER BY CASE WHEN fc2.path LIKE ? THEN 0 ELSE 1 END LIMIT 1) as path")
        .arg(fileId);
}

} // namespace

// The join gives one row per matching copy, so DISTINCT is needed: a file with three copies in the
// folder counts once.
BoundStatement folderOfferCountStatement(const GeotagFolderScope &scope, const QString &exceptHash)
{
    const BoundStatement where = scopeCondition(scope);
    BoundStatement out{QStringLiteral("SELECT COUNT(DISTINCT mf.id) as cnt FROM files mf JOIN copies fc ON "
                                      "fc.file_id = mf.id WHERE ")
            + where.sql + QStringLiteral(" AND (mf.lat IS NULL OR mf.lng IS NULL) AND mf.hash != ?"),
        where.args};
    out.args.emplace_back(exceptHash);
    return out;
}

BoundStatement folderCountStatement(const GeotagFolderScope &scope)
{
    const BoundStatement where = scopeCondition(scope);
    return {QStringLiteral("SELECT COUNT(DISTINCT mf.id) as cnt FROM files mf JOIN copies fc ON fc.file_id = mf.id "
                           "WHERE ")
            + where.sql + QStringLiteral(" AND (mf.lat IS NULL OR mf.lng IS NULL)"),
        where.args};
}

// The home pattern comes first because the path subquery precedes the WHERE clause. For volume 7
// and folder "Foto" the arguments are the pattern, 7, then "Foto/" four times. The path is chosen
// among all live copies of the file, so it may lie outside the scope.
BoundStatement folderRowsStatement(const GeotagFolderScope &scope, const QString &homePattern)
{
    const BoundStatement where = scopeCondition(scope);
    BoundStatement out{QStringLiteral("SELECT DISTINCT mf.hash, mf.name, ") + firstLiveCopy(QStringLiteral("mf.id"))
            + QStringLiteral(" FROM files mf JOIN copies fc ON fc.file_id = mf.id WHERE ") + where.sql
            + QStringLiteral(" AND (mf.lat IS NULL OR mf.lng IS NULL)"),
        sqlArgs(homePattern)};
    append(out.args, where.args);
    return out;
}

// Without a join each file is one row, so a plain COUNT(*) is enough.
BoundStatement dayOfferCountStatement(const QString &day, const QString &exceptHash)
{
    return {QStringLiteral("SELECT COUNT(*) as cnt FROM files WHERE ") + kLocalDay
            + QStringLiteral(" AND (lat IS NULL OR lng IS NULL) AND hash != ?"),
        sqlArgs(day, exceptHash)};
}

// The pattern is bound before the day, for the same reason as in the folder rows.
BoundStatement dayRowsStatement(const QString &day, const QString &homePattern)
{
    return {QStringLiteral("SELECT hash, name, ") + firstLiveCopy(QStringLiteral("files.id"))
            + QStringLiteral(" FROM files WHERE ") + kLocalDay + QStringLiteral(" AND (lat IS NULL OR lng IS NULL)"),
        sqlArgs(homePattern, day)};
}

// Here the hash comes first, because the pattern is used only in the ORDER BY at the end.
BoundStatement firstLiveCopyStatement(const QString &hash, const QString &homePattern)
{
    return {QStringLiteral("SELECT fc.path FROM copies fc JOIN files mf ON mf.id = fc.file_id WHERE mf.hash = ? AND "
                           "fc.status IN (0,1) ORDER BY CASE WHEN fc.path LIKE ? THEN 0 ELSE 1 END LIMIT 1"),
        sqlArgs(hash, homePattern)};
}

// The replace handler makes dump substitute invalid UTF-8 where it would otherwise throw. The
// script tests each element before using it, so a page without the map or the banner still gets
// its mode flag.
QString geotagBannerScript(const QString &text)
{
    // A JSON string is a valid script literal: quotes, backslashes and line breaks are
    // escaped, and the page sets it as text, never as markup.
    const std::string literal
        = nlohmann::json(text.toStdString()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QStringLiteral("(function(){window.geotagMode=true;var m=document.getElementById('map');"
                          "if(m)m.style.cursor='crosshair';var b=document.getElementById('geotag-banner');"
                          "if(b){b.style.display='block';b.textContent=")
        + QString::fromStdString(literal) + QStringLiteral(";}})();");
}

// Undoes the flag, the cursor and the banner's visibility. The old text stays in the hidden banner
// until the next banner script overwrites it.
QString geotagCancelScript()
{
    return QStringLiteral("(function(){window.geotagMode=false;var m=document.getElementById('map');"
                          "if(m)m.style.cursor='';var b=document.getElementById('geotag-banner');"
                          "if(b)b.style.display='none';})();");
}

QString noticeCoordinate(double value)
{
    return QString::number(value, 'f', 4);
}

namespace {
// A static inside a function is built on first use, so a presenter registered during static
// initialisation finds a constructed slot whatever the order of the source files.
GeotagFollowUpPresenter &followUpSlot()
{
    static GeotagFollowUpPresenter slot;
    return slot;
}
GeotagFolderPresenter &folderSlot()
{
    static GeotagFolderPresenter slot;
    return slot;
}
} // namespace

// Returning the previous presenter lets a test put it back afterwards.
GeotagFollowUpPresenter setGeotagFollowUpPresenter(GeotagFollowUpPresenter presenter)
{
    return std::exchange(followUpSlot(), std::move(presenter));
}

GeotagFolderPresenter setGeotagFolderPresenter(GeotagFolderPresenter presenter)
{
    return std::exchange(folderSlot(), std::move(presenter));
}

QCoro::Task<std::optional<GeotagFollowUpAnswer>> askGeotagFollowUp(QObject *uiContext, GeotagFollowUp offer)
{
    // A copy, so the callable stays alive while its coroutine is suspended, even if the slot is
    // given another presenter meanwhile.
    const GeotagFollowUpPresenter presenter = followUpSlot();
    if (!presenter)
        co_return std::nullopt;
    QCoro::Task<std::optional<GeotagFollowUpAnswer>> asking = presenter(uiContext, std::move(offer));
    const std::optional<GeotagFollowUpAnswer> answer = co_await std::move(asking);
    co_return answer;
}

QCoro::Task<bool> askGeotagFolder(QObject *uiContext, qint64 count, QString folder)
{
    const GeotagFolderPresenter presenter = folderSlot();
    if (!presenter)
        co_return false;
    QCoro::Task<bool> asking = presenter(uiContext, count, std::move(folder));
    const bool answer = co_await std::move(asking);
    co_return answer;
}

} // namespace corvanta
