#include "search/search_statement.h"

#include <algorithm>

#include "map/map_pins.h"
#include "safety/safety_rule.h"

namespace corvanta {
namespace {

// A pattern shorter than a trigram cannot go through MATCH.
constexpr int kTrigram = 3;

const QString &likeEscape()
{
    static const QString text = QStringLiteral(" ESCAPE '\\'");
    return text;
}

QString foldedLike(const QString &column)
{
    return QStringLiteral("fold(%1) LIKE ?").arg(column) + likeEscape();
}

QString joined(const QStringList &parts, const char *separator)
{
    return parts.join(QString::fromLatin1(separator));
}

// The rows of the files in `hits(file_id)`: the best copy read once per file (backup
// volumes first, then volumes under the home pattern, then the lowest copy id), the
// places, the safety verdict, the phone copy's name and the tags.
QString rowsOfHits(const SearchRequest &request, SqlArgs &args)
{
    args.emplace_back(request.homePattern);
    QString sql = QStringLiteral(
        " SELECT mf.hash AS id, mf.name, mf.lat, mf.lng, mf.created_at, mf.size,"
        " mf.description AS file_description, mf.media_type,"
        " bc.path AS path, bv.scan_from AS scan_from, bv.root_path AS root_path, bc.volume_id AS best_vol_id,"
        " COALESCE((SELECT COUNT(DISTINCT fc.volume_id) + MAX(CASE WHEN fc.volume_id IS NULL THEN 1 ELSE 0 END)"
        " FROM copies fc WHERE fc.file_id = mf.id), 0) AS copies,"
        " (CASE WHEN %1 THEN 1 ELSE 0 END) AS is_safe,"
        " (SELECT COALESCE((SELECT s.value FROM settings s WHERE s.device_id = fc4.device_id AND s.key = "
        "'device_name'),"
        " fc4.device_id, 'Dispositivo') || CASE WHEN dir(fc4.path) != '' AND dir(fc4.path) IS NOT NULL"
        " THEN ' › ' || dir(fc4.path) WHEN mf.media_type IN (0, 1) THEN ' › DCIM/Camera' ELSE '' END"
        " FROM copies fc4 WHERE fc4.file_id = mf.id AND fc4.path = '' ORDER BY fc4.id LIMIT 1) AS mobile_name,"
        " COALESCE((SELECT GROUP_CONCAT(tag, '|') FROM tags WHERE file_id = mf.id), '') AS tags"
        " FROM (SELECT f.*, (SELECT fc.id FROM copies fc LEFT JOIN volumes fv ON fv.id = fc.volume_id"
        " WHERE fc.file_id = f.id AND fc.status IN (0,1) AND fc.path != '' AND fc.volume_id IS NOT NULL"
        " ORDER BY CASE WHEN fv.is_backup = 1 THEN 0 ELSE 1 END, CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END,"
        " fc.id LIMIT 1) AS best_copy_id"
        " FROM files f WHERE f.id IN (SELECT file_id FROM hits)")
                      .arg(safeFileCondition());
    if (request.mediaType) {
        sql += QStringLiteral(" AND f.media_type = ?");
        args.emplace_back(qint64(*request.mediaType));
    }
    // The unary plus keeps the planner from walking the created_at index over every
    // file just to skip the sort of a few matches.
    sql += QStringLiteral(
        ") mf LEFT JOIN copies bc ON bc.id = mf.best_copy_id LEFT JOIN volumes bv ON bv.id = bc.volume_id"
        " ORDER BY +mf.created_at DESC, mf.id DESC");
    return sql;
}

QString ftsPhrase(const QString &text)
{
    QString inner = text;
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

int codePoints(const QString &text)
{
    int n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()))
            ++n;
    }
    return n;
}

} // namespace

QString likePattern(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size() + 2);
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

bool indexCanAnswer(const SearchRequest &request)
{
    for (const QString &text : request.texts) {
        if (text.contains(QLatin1Char('\n')))
            return false;
    }
    return true;
}

SearchStatement fallbackSearchStatement(const SearchRequest &request)
{
    SearchStatement out;
    QStringList conditions;
    for (const QString &text : request.texts) {
        const QString pattern = likePattern(text);
        conditions << foldedLike(QStringLiteral("mf.name")) << foldedLike(QStringLiteral("mf.description"))
                   << QStringLiteral("EXISTS (SELECT 1 FROM tags ft WHERE ft.file_id = mf.id AND %1)")
                          .arg(foldedLike(QStringLiteral("ft.tag")))
                   << QStringLiteral("EXISTS (SELECT 1 FROM copies fca WHERE fca.file_id = mf.id AND %1)")
                          .arg(foldedLike(QStringLiteral("fca.path")))
                   << QStringLiteral("EXISTS (SELECT 1 FROM copies fcl JOIN volumes vl ON vl.id = fcl.volume_id"
                                     " WHERE fcl.file_id = mf.id AND %1)")
                          .arg(foldedLike(QStringLiteral("vl.label")));
        for (int i = 0; i < 5; ++i)
            out.args.emplace_back(pattern);
    }
    if (request.range) {
        conditions << QStringLiteral("(mf.created_at >= ? AND mf.created_at < ?)");
        out.args.emplace_back(request.range->start);
        out.args.emplace_back(request.range->end);
    }
    out.sql
        = QStringLiteral("WITH hits(file_id) AS (SELECT mf.id FROM files mf WHERE %1)").arg(joined(conditions, " OR "));
    out.sql += rowsOfHits(request, out.args);
    return out;
}

SearchStatement indexedSearchStatement(const SearchRequest &request)
{
    SearchStatement out;
    QStringList sources;
    const bool phrases = std::all_of(
        request.texts.cbegin(), request.texts.cend(), [](const QString &t) { return codePoints(t) >= kTrigram; });
    if (phrases) {
        QStringList match;
        for (const QString &text : request.texts)
            match << ftsPhrase(text);
        sources << QStringLiteral("SELECT rowid FROM search_index WHERE search_index MATCH ?");
        out.args.emplace_back(joined(match, " OR "));
    } else {
        QStringList scans;
        for (const QString &text : request.texts) {
            scans << QStringLiteral("instr(body, ?) > 0");
            out.args.emplace_back(text);
        }
        sources << QStringLiteral("SELECT rowid FROM search_index WHERE ") + joined(scans, " OR ");
    }
    QStringList labels;
    for (const QString &text : request.texts) {
        labels << foldedLike(QStringLiteral("vl.label"));
        out.args.emplace_back(likePattern(text));
    }
    // Volumes first, then their copies through copies(volume_id): a join could
    // instead walk every copy and look its volume up.
    sources << QStringLiteral("SELECT file_id FROM copies WHERE volume_id IN (SELECT vl.id FROM volumes vl WHERE ")
            + joined(labels, " OR ") + QLatin1Char(')');
    if (request.range) {
        sources << QStringLiteral("SELECT id FROM files WHERE created_at >= ? AND created_at < ?");
        out.args.emplace_back(request.range->start);
        out.args.emplace_back(request.range->end);
    }
    out.sql = QStringLiteral("WITH hits(file_id) AS (%1)").arg(joined(sources, " UNION "));
    out.sql += rowsOfHits(request, out.args);
    return out;
}

MapPin searchResultFromRow(const ResultRow &row, const CopyPathResolver &resolve)
{
    MapPin pin;
    pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
    pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    pin.lat = readOptionalColumn<double>(row, u"lat").value_or(0.0);
    pin.lng = readOptionalColumn<double>(row, u"lng").value_or(0.0);
    if (const auto created = readOptionalColumn<qint64>(row, u"created_at"); created && *created >= 1)
        pin.createdAt = *created;
    pin.bestVolumeId = readOptionalColumn<qint64>(row, u"best_vol_id");
    const QString stored = readOptionalColumn<QString>(row, u"path").value_or(QString());
    pin.path = resolve(stored, readOptionalColumn<QString>(row, u"scan_from"),
        readOptionalColumn<QString>(row, u"root_path"), pin.bestVolumeId);
    pin.copies = int(readOptionalColumn<qint64>(row, u"copies").value_or(0));
    pin.isSafe = readOptionalColumn<qint64>(row, u"is_safe").value_or(0) == 1;
    pin.mobileName = readOptionalColumn<QString>(row, u"mobile_name");
    pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    pin.description = readOptionalColumn<QString>(row, u"file_description").value_or(QString());
    const auto mediaType = readOptionalColumn<qint64>(row, u"media_type");
    pin.mediaKind = mediaKindText(mediaType.value_or(-1));
    const QString tags = readOptionalColumn<QString>(row, u"tags").value_or(QString());
    if (!tags.isEmpty())
        pin.tags = tags.split(QLatin1Char('|'));
    return pin;
}

} // namespace corvanta
