#include "search/search_statement.h"

#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string_view>

#include "catalogue/sqlite_connection.h"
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

// The files in `hits(file_id)`, newest first (ties by the higher id): their fields,
// every copy of each read once into `copy_list` (see readSearchPins), the safety
// verdict and the tags.
QString rowsOfHits(const SearchRequest &request, SqlArgs &args)
{
    QString sql = QStringLiteral(
        " SELECT mf.hash, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description, mf.media_type,"
        " (SELECT GROUP_CONCAT(c.id || ' ' || IFNULL(c.volume_id, '-') || ' '"
        " || IFNULL(c.status IN (0,1) AND c.path != '' AND c.volume_id IS NOT NULL, 0) || ' ' || hex(c.path) || ' '"
        " || CASE WHEN c.path = '' THEN hex(COALESCE((SELECT s.value FROM settings s WHERE s.device_id = c.device_id"
        " AND s.key = 'device_name'), c.device_id, 'Dispositivo') || '') ELSE '' END, ',')"
        " FROM copies c WHERE c.file_id = mf.id) AS copy_list,"
        " (CASE WHEN %1 THEN 1 ELSE 0 END) AS is_safe,"
        " (SELECT GROUP_CONCAT(tag, '|') FROM tags WHERE file_id = mf.id) AS tags"
        " FROM files mf WHERE mf.id IN (SELECT file_id FROM hits)")
                      .arg(safeFileCondition());
    if (request.mediaType) {
        sql += QStringLiteral(" AND mf.media_type = ?");
        args.emplace_back(qint64(*request.mediaType));
    }
    // The unary plus keeps the planner from walking the created_at index over every
    // file just to skip the sort of a few matches.
    sql += QStringLiteral(" ORDER BY +mf.created_at DESC, mf.id DESC");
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

// The columns of rowsOfHits.
enum Column {
    kHash,
    kName,
    kLat,
    kLng,
    kCreatedAt,
    kSize,
    kDescription,
    kMediaType,
    kCopyList,
    kIsSafe,
    kTags
};

struct Volume {
    bool backup = false;
    bool home = false;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// The current row of a statement being stepped, read in place.
class Row {
public:
    explicit Row(const RowCursor &cursor)
        : m_cursor(cursor)
    { }
    bool isNull(int column) const { return m_cursor.isNull(column); }
    qint64 integer(int column) const { return m_cursor.integer(column); }
    double real(int column) const { return m_cursor.real(column); }
    std::string_view text(int column) const { return m_cursor.text(column); }
    QString qtext(int column) const
    {
        const std::string_view t = text(column);
        return QString::fromUtf8(t.data(), qsizetype(t.size()));
    }
    std::optional<QString> optionalText(int column) const
    {
        return isNull(column) ? std::nullopt : std::optional<QString>(qtext(column));
    }
    // Whole numbers as SQLite stores them; a real keeps its integer part.
    qint64 whole(int column) const { return m_cursor.isReal(column) ? qint64(real(column)) : integer(column); }

private:
    const RowCursor &m_cursor;
};

// Steps one statement on the connection, handing each row over.
template<typename Visit>
void eachRow(SqliteConnection &db, const QString &sql, const SqlArgs &args, Visit visit)
{
    db.prepare(sql)->visit(args, [&visit](const RowCursor &cursor) { visit(Row(cursor)); });
}

QString fromHex(std::string_view hex)
{
    return QString::fromUtf8(QByteArray::fromHex(QByteArray::fromRawData(hex.data(), qsizetype(hex.size()))));
}

qint64 numberIn(std::string_view text)
{
    qint64 n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// Splits `text` at `separator` into `into`; false when the count differs.
template<size_t N>
bool splitInto(std::string_view text, char separator, std::array<std::string_view, N> &into)
{
    size_t n = 0;
    for (;;) {
        const size_t at = text.find(separator);
        if (n == N)
            return false;
        into[n++] = text.substr(0, at);
        if (at == std::string_view::npos)
            return n == N;
        text.remove_prefix(at + 1);
    }
}

// `copy_list` holds one record per copy, "," between them: "<id> <volume id or -> <1 when it
// may be the best copy> <path in hex> <phone's name in hex, for a copy without a path>".
// Hex keeps any byte of a path or name from ending a field. From them: the places that
// hold the file, the best copy (backup volumes first, then volumes under the home
// pattern, then the lowest copy id) and the name of the phone copy with the lowest id.
void readCopies(const Row &row, const QHash<qint64, Volume> &volumes, MapPin &pin)
{
    if (row.isNull(kCopyList))
        return;
    std::string_view list = row.text(kCopyList);
    QVarLengthArray<qint64, 8> places;
    bool placeWithoutVolume = false;
    std::optional<qint64> bestId;
    int bestRank = 0;
    qint64 bestVolume = 0;
    std::string_view bestPath;
    std::optional<qint64> phoneId;
    std::string_view phoneName;
    while (!list.empty()) {
        const size_t end = list.find(',');
        std::array<std::string_view, 5> field;
        if (!splitInto(list.substr(0, end), ' ', field))
            throw CatalogueError(QStringLiteral("copia illeggibile nei risultati della ricerca"));
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        const qint64 id = numberIn(field[0]);
        const bool hasVolume = field[1] != "-";
        const qint64 volume = hasVolume ? numberIn(field[1]) : 0;
        if (!hasVolume)
            placeWithoutVolume = true;
        else if (!places.contains(volume))
            places.append(volume);
        if (field[2] == "1" && hasVolume) {
            const auto found = volumes.constFind(volume);
            const bool backup = found != volumes.cend() && found->backup;
            const bool home = found != volumes.cend() && found->home;
            const int rank = (backup ? 0 : 2) + (home ? 0 : 1);
            if (!bestId || rank < bestRank || (rank == bestRank && id < *bestId)) {
                bestId = id;
                bestRank = rank;
                bestVolume = volume;
                bestPath = field[3];
            }
        }
        if (field[3].empty() && (!phoneId || id < *phoneId)) {
            phoneId = id;
            phoneName = field[4];
        }
    }
    pin.copies = int(places.size()) + (placeWithoutVolume ? 1 : 0);
    if (bestId) {
        pin.path = fromHex(bestPath);
        pin.bestVolumeId = bestVolume;
        if (const auto found = volumes.constFind(bestVolume); found != volumes.cend()) {
            pin.scanFrom = found->scanFrom;
            pin.rootPath = found->rootPath;
        }
    }
    if (phoneId) {
        const bool camera = !row.isNull(kMediaType) && (row.real(kMediaType) == 0 || row.real(kMediaType) == 1);
        pin.mobileName = fromHex(phoneName) + (camera ? QStringLiteral(" › DCIM/Camera") : QString());
    }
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

QList<MapPin> readSearchPins(SqliteConnection &db, const SearchRequest &request, const SearchStatement &statement)
{
    QHash<qint64, Volume> volumes;
    eachRow(db, QStringLiteral("SELECT id, is_backup = 1, root_path LIKE ?, scan_from, root_path FROM volumes"),
        sqlArgs(request.homePattern), [&volumes](const Row &row) {
            volumes.insert(row.integer(0),
                Volume{row.integer(1) != 0, row.integer(2) != 0, row.optionalText(3), row.optionalText(4)});
        });
    QList<MapPin> pins;
    eachRow(db, statement.sql, statement.args, [&](const Row &row) {
        MapPin pin;
        pin.id = row.qtext(kHash);
        pin.name = row.qtext(kName);
        pin.lat = row.real(kLat);
        pin.lng = row.real(kLng);
        if (!row.isNull(kCreatedAt)) {
            const qint64 created = row.whole(kCreatedAt);
            if (created >= 1)
                pin.createdAt = created;
        }
        pin.size = row.whole(kSize);
        pin.description = row.qtext(kDescription);
        pin.mediaKind = mediaKindText(row.isNull(kMediaType) ? -1 : row.whole(kMediaType));
        pin.isSafe = row.integer(kIsSafe) == 1;
        if (!row.isNull(kTags))
            pin.tags = row.qtext(kTags).split(QLatin1Char('|'));
        readCopies(row, volumes, pin);
        pins.append(std::move(pin));
    });
    return pins;
}

void resolveSearchPaths(QList<MapPin> &pins, const CopyPathResolver &resolve)
{
    for (MapPin &pin : pins) {
        pin.path = resolve(pin.path, pin.scanFrom, pin.rootPath, pin.bestVolumeId);
        pin.scanFrom.reset();
        pin.rootPath.reset();
    }
}

} // namespace corvanta
