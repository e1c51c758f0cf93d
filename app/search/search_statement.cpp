#include "search/search_statement.h"

#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>
#include <variant>
#include <vector>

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

// The files in `hits(file_id)` by id, each joined with every copy of it, so files and
// copies are read once, in the order of their keys, for the places, the best copy, the
// phone's name and the safety verdict (see readSearchPins). A file's rows come together;
// readSearchPins adds the tags and puts the files in the order shown.
QString rowsOfHits(const SearchRequest &request, SqlArgs &args)
{
    QString sql = QStringLiteral(
        " SELECT mf.id, mf.hash, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description, mf.media_type,"
        " c.id, c.volume_id, c.status != 2,"
        " IFNULL(c.status IN (0,1) AND c.path != '' AND c.volume_id IS NOT NULL, 0), c.path,"
        " CASE WHEN c.path = '' THEN COALESCE((SELECT s.value FROM settings s WHERE s.device_id = c.device_id"
        " AND s.key = 'device_name'), c.device_id, 'Dispositivo') END"
        " FROM files mf LEFT JOIN copies c ON c.file_id = mf.id WHERE mf.id IN (SELECT file_id FROM hits)");
    if (request.mediaType) {
        sql += QStringLiteral(" AND mf.media_type = ?");
        args.emplace_back(qint64(*request.mediaType));
    }
    // The lookups of the hits already give this order: no sort of the joined rows.
    sql += QStringLiteral(" ORDER BY mf.id");
    return sql;
}

// The statement over the matches `sources` (one column of file ids, with their
// arguments): every match, or the newest page of them and their count.
SearchStatement overMatches(const SearchRequest &request, const QString &sources, const SqlArgs &sourceArgs)
{
    SearchStatement out;
    out.args = sourceArgs;
    if (!request.firstPage) {
        out.sql = QStringLiteral("WITH hits(file_id) AS (%1)").arg(sources);
        out.sql += rowsOfHits(request, out.args);
        return out;
    }
    QString filtered = QStringLiteral("FROM files mf WHERE mf.id IN (SELECT file_id FROM found)");
    SqlArgs filterArgs;
    if (request.mediaType) {
        filtered += QStringLiteral(" AND mf.media_type = ?");
        filterArgs.emplace_back(qint64(*request.mediaType));
    }
    const QString found = QStringLiteral("WITH found(file_id) AS (%1)").arg(sources);
    // The page in the order shown: SQLite orders the capture times as readSearchPins does.
    out.sql = found
        + QStringLiteral(", hits(file_id) AS (SELECT mf.id %1 ORDER BY mf.created_at DESC, mf.id DESC LIMIT %2)")
              .arg(filtered)
              .arg(*request.firstPage);
    out.args.insert(out.args.end(), filterArgs.begin(), filterArgs.end());
    out.sql += rowsOfHits(request, out.args);
    out.countSql = found + QStringLiteral(" SELECT COUNT(*) ") + filtered;
    out.countArgs = sourceArgs;
    out.countArgs.insert(out.countArgs.end(), filterArgs.begin(), filterArgs.end());
    return out;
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
    kFileId,
    kHash,
    kName,
    kLat,
    kLng,
    kCreatedAt,
    kSize,
    kDescription,
    kMediaType,
    kCopyId,
    kCopyVolume,
    kCopyLive, // status != 2: 1, 0 or NULL
    kCopyMayBeBest,
    kCopyPath,
    kPhoneName // for a copy without a path
};

struct Volume {
    bool backup = false;
    bool home = false;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    // The disk its serial names; empty when unknown (the volume is a place of its own).
    QString disk;
};

// The current row of a statement being stepped, read in place.
class Row {
public:
    explicit Row(const RowCursor &cursor)
        : m_cursor(cursor)
    { }
    bool isNull(int column) const { return m_cursor.isNull(column); }
    bool isInteger(int column) const { return m_cursor.isInteger(column); }
    bool isReal(int column) const { return m_cursor.isReal(column); }
    bool isText(int column) const { return m_cursor.isText(column); }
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

// A copy's volume_id as SQL compares it in DISTINCT and "=": an integer and a real of
// the same value are equal, any other real, text or blob only to its like.
class VolumeValue {
public:
    static std::optional<VolumeValue> of(const Row &row, int column)
    {
        VolumeValue v;
        if (row.isNull(column))
            return std::nullopt;
        if (row.isInteger(column)) {
            v.m_kind = Kind::Integer;
            v.m_integer = row.integer(column);
        } else if (row.isReal(column)) {
            const double r = row.real(column);
            // An integral real inside the int64 range finds the volume row as its integer.
            constexpr double kLimit = 9223372036854775808.0;
            if (r > -kLimit && r < kLimit && std::trunc(r) == r) {
                v.m_kind = Kind::Integer;
                v.m_integer = qint64(r);
            } else {
                v.m_kind = Kind::Real;
                v.m_real = r;
            }
        } else {
            v.m_kind = row.isText(column) ? Kind::Text : Kind::Blob;
            const std::string_view bytes = row.text(column);
            v.m_bytes = QByteArray(bytes.data(), qsizetype(bytes.size()));
        }
        return v;
    }
    // The volume row this value joins with ("volumes.id = volume_id"), if any.
    std::optional<qint64> volumeId() const
    {
        return m_kind == Kind::Integer ? std::optional<qint64>(m_integer) : std::nullopt;
    }
    bool operator==(const VolumeValue &o) const
    {
        if (m_kind != o.m_kind)
            return false;
        switch (m_kind) {
        case Kind::Integer:
            return m_integer == o.m_integer;
        case Kind::Real:
            return m_real == o.m_real;
        default:
            return m_bytes == o.m_bytes;
        }
    }

private:
    enum class Kind {
        Integer,
        Real,
        Text,
        Blob
    };
    Kind m_kind = Kind::Integer;
    qint64 m_integer = 0;
    double m_real = 0;
    QByteArray m_bytes;
};

// The order shown, "created_at DESC, id DESC", as SQLite sorts the column's values: NULL
// below numbers (integers and reals by value), numbers below text, text below blobs;
// text and blobs by their bytes.
class ShownOrder {
public:
    ShownOrder(const Row &row, int column, qint64 id)
        : m_id(id)
    {
        if (row.isNull(column)) {
            m_class = 0;
        } else if (row.isInteger(column)) {
            m_class = 1;
            m_number = row.integer(column);
        } else if (row.isReal(column)) {
            m_class = 1;
            m_number = row.real(column);
        } else {
            m_class = row.isText(column) ? 2 : 3;
            const std::string_view bytes = row.text(column);
            m_bytes = QByteArray(bytes.data(), qsizetype(bytes.size()));
        }
    }
    qint64 id() const { return m_id; }
    // True when `a` is shown before `b`.
    static bool before(const ShownOrder &a, const ShownOrder &b)
    {
        const int c = compareValues(a, b);
        return c != 0 ? c > 0 : a.m_id > b.m_id;
    }

private:
    static int compareValues(const ShownOrder &a, const ShownOrder &b)
    {
        if (a.m_class != b.m_class)
            return a.m_class < b.m_class ? -1 : 1;
        if (a.m_class == 1) {
            // An 80-bit long double holds every int64 exactly, as SQLite's own comparison assumes.
            const long double x = std::visit([](auto v) { return static_cast<long double>(v); }, a.m_number);
            const long double y = std::visit([](auto v) { return static_cast<long double>(v); }, b.m_number);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const int n = std::memcmp(
            a.m_bytes.constData(), b.m_bytes.constData(), size_t(std::min(a.m_bytes.size(), b.m_bytes.size())));
        if (n != 0)
            return n < 0 ? -1 : 1;
        return a.m_bytes.size() < b.m_bytes.size() ? -1 : (a.m_bytes.size() > b.m_bytes.size() ? 1 : 0);
    }

    int m_class = 0;
    std::variant<qint64, double> m_number;
    QByteArray m_bytes;
    qint64 m_id;
};

// The copies of one file as its rows go by. From them: the places that hold it, the
// best copy (backup volumes first, then volumes under the home pattern, then the lowest
// copy id), the name of the phone copy with the lowest id, and the safety verdict of
// safeFileCondition(): a copy not deleted (status != 2) on a backup volume, and copies
// not deleted in at least two places (distinct disks, a volume of unknown disk on its
// own, all without a volume counting once).
class FileCopies {
public:
    void add(const Row &row, const QHash<qint64, Volume> &volumes)
    {
        const qint64 id = row.integer(kCopyId);
        const std::optional<VolumeValue> volume = VolumeValue::of(row, kCopyVolume);
        const bool live = !row.isNull(kCopyLive) && row.integer(kCopyLive) != 0;
        const Volume *known = nullptr;
        if (volume) {
            if (const std::optional<qint64> vid = volume->volumeId())
                known = volumeOf(volumes, *vid);
        }
        addPlace(m_places, m_placeWithoutVolume, volume);
        if (live) {
            if (known && !known->disk.isEmpty()) {
                if (!m_liveDisks.contains(known->disk))
                    m_liveDisks.append(known->disk);
            } else {
                addPlace(m_livePlaces, m_liveWithoutVolume, volume);
            }
            if (known && known->backup)
                m_liveOnBackup = true;
        }
        if (volume && row.integer(kCopyMayBeBest) == 1) {
            const int rank = (known && known->backup ? 0 : 2) + (known && known->home ? 0 : 1);
            if (!m_bestId || rank < m_bestRank || (rank == m_bestRank && id < *m_bestId)) {
                m_bestId = id;
                m_bestRank = rank;
                m_bestVolume = row.integer(kCopyVolume);
                m_bestPath = row.qtext(kCopyPath);
                m_bestKnown = known;
            }
        }
        if (row.text(kCopyPath).empty() && (!m_phoneId || id < *m_phoneId)) {
            m_phoneId = id;
            m_phoneName = row.qtext(kPhoneName);
        }
    }

    void writeTo(MapPin &pin, bool camera) const
    {
        pin.copies = int(m_places.size()) + (m_placeWithoutVolume ? 1 : 0);
        pin.isSafe
            = m_liveOnBackup && m_liveDisks.size() + m_livePlaces.size() + (m_liveWithoutVolume ? 1 : 0) >= 2;
        if (m_bestId) {
            pin.path = m_bestPath;
            pin.bestVolumeId = m_bestVolume;
            if (m_bestKnown) {
                pin.scanFrom = m_bestKnown->scanFrom;
                pin.rootPath = m_bestKnown->rootPath;
            }
        }
        if (m_phoneId)
            pin.mobileName = m_phoneName + (camera ? QStringLiteral(" › DCIM/Camera") : QString());
    }

private:
    using Places = QVarLengthArray<VolumeValue, 4>;
    static const Volume *volumeOf(const QHash<qint64, Volume> &volumes, qint64 id)
    {
        const auto found = volumes.constFind(id);
        return found == volumes.cend() ? nullptr : &*found;
    }
    static void addPlace(Places &places, bool &withoutVolume, const std::optional<VolumeValue> &volume)
    {
        if (!volume)
            withoutVolume = true;
        else if (!places.contains(*volume))
            places.append(*volume);
    }

    Places m_places;
    bool m_placeWithoutVolume = false;
    Places m_livePlaces;
    QVarLengthArray<QString, 4> m_liveDisks;
    bool m_liveWithoutVolume = false;
    bool m_liveOnBackup = false;
    std::optional<qint64> m_bestId;
    int m_bestRank = 0;
    qint64 m_bestVolume = 0;
    QString m_bestPath;
    const Volume *m_bestKnown = nullptr;
    std::optional<qint64> m_phoneId;
    QString m_phoneName;
};

// The tags of the files read, looked up once per file (a sub-select beside the copies
// would run once per copy). Each file's tags as GROUP_CONCAT(tag, '|') split at "|"
// gives them: in the key's order, a tag holding "|" in parts.
void readTags(SqliteConnection &db, QList<MapPin> &pins, const std::vector<ShownOrder> &files)
{
    if (files.empty())
        return;
    std::string ids = "[";
    for (const ShownOrder &file : files) {
        if (ids.size() > 1)
            ids += ',';
        ids += std::to_string(file.id());
    }
    ids += ']';
    size_t at = 0;
    eachRow(db,
        QStringLiteral("SELECT file_id, tag FROM tags WHERE file_id IN (SELECT value FROM json_each(?))"
                       " ORDER BY file_id, tag"),
        sqlArgs(QString::fromLatin1(ids)), [&](const Row &row) {
            if (row.isNull(1))
                return;
            const qint64 id = row.integer(0);
            // Both go up by file id: the files' list is walked once.
            while (at < files.size() && files[at].id() < id)
                ++at;
            if (at < files.size() && files[at].id() == id)
                pins[qsizetype(at)].tags += row.qtext(1).split(QLatin1Char('|'));
        });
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
    return overMatches(
        request, QStringLiteral("SELECT mf.id FROM files mf WHERE %1").arg(joined(conditions, " OR ")), out.args);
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
    return overMatches(request, joined(sources, " UNION "), out.args);
}

QList<MapPin> readSearchPins(SqliteConnection &db, const SearchRequest &request, const SearchStatement &statement)
{
    QHash<qint64, Volume> volumes;
    eachRow(db,
        QStringLiteral(
            "SELECT id, is_backup = 1, root_path LIKE ?, scan_from, root_path, serial_number FROM volumes"),
        sqlArgs(request.homePattern), [&volumes](const Row &row) {
            const QString serial = row.optionalText(5).value_or(QString());
            const qsizetype dash = serial.indexOf(QLatin1Char('-'));
            volumes.insert(row.integer(0),
                Volume{row.integer(1) != 0, row.integer(2) != 0, row.optionalText(3), row.optionalText(4),
                    dash < 0 ? serial : serial.left(dash)});
        });
    QList<MapPin> read;
    std::vector<ShownOrder> order;
    std::optional<qint64> fileId;
    MapPin pin;
    FileCopies copies;
    bool camera = false;
    auto finish = [&] {
        if (!fileId)
            return;
        copies.writeTo(pin, camera);
        read.push_back(std::move(pin));
        pin = MapPin();
        copies = FileCopies();
    };
    eachRow(db, statement.sql, statement.args, [&](const Row &row) {
        const qint64 id = row.integer(kFileId);
        if (id != fileId) {
            finish();
            fileId = id;
            order.emplace_back(row, kCreatedAt, id);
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
            camera = !row.isNull(kMediaType) && (row.real(kMediaType) == 0 || row.real(kMediaType) == 1);
        }
        if (!row.isNull(kCopyId))
            copies.add(row, volumes);
    });
    finish();
    readTags(db, read, order);
    std::vector<qsizetype> shown(size_t(read.size()));
    std::iota(shown.begin(), shown.end(), 0);
    std::sort(shown.begin(), shown.end(),
        [&order](qsizetype a, qsizetype b) { return ShownOrder::before(order[size_t(a)], order[size_t(b)]); });
    // Each pin moved once into its place, cycle by cycle: no second list of a broad answer.
    std::vector<bool> placed(shown.size());
    for (size_t start = 0; start < shown.size(); ++start) {
        if (placed[start])
            continue;
        MapPin first = std::move(read[qsizetype(start)]);
        size_t at = start;
        while (size_t(shown[at]) != start) {
            read[qsizetype(at)] = std::move(read[shown[at]]);
            placed[at] = true;
            at = size_t(shown[at]);
        }
        read[qsizetype(at)] = std::move(first);
        placed[at] = true;
    }
    return read;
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
