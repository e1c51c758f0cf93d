/*
 * Turns a typed query into a saved JSON report of the catalogue files it matches. The query
 * becomes a LIKE pattern for the select, the answered rows become SearchExportRow values, and
 * these are counted and serialised into one byte array that goes to disk through QSaveFile. The
 * functions keep nothing between calls apart from the replaceable writer, so the caller carries
 * the pattern, rows, text and name from step to step. A failed write comes back as
 * std::runtime_error carrying the reason.
 */
#include "search/search_export.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "catalogue/sql_value.h"
#include "catalogue/text_fold.h"
#include "search/search_statement.h"

namespace corvanta {
namespace {

// A longer query would pass the file system's 255-byte name limit.
constexpr int kMaxNameStem = 234;

// The function-local static is built on first use and handed out by reference, so setWriter() and
// writeSearchExportFile() reach the same object. An empty function means the real write.
std::function<qint64(QIODevice &, const QByteArray &)> &writerOverride()
{
    static std::function<qint64(QIODevice &, const QByteArray &)> writer;
    return writer;
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

SearchExportBreakdown SearchExportBreakdown::of(const std::vector<SearchExportRow> &rows)
{
    // Rows marked "other" raise no counter, so the four sums can stay below rows.size().
    SearchExportBreakdown b;
    for (const SearchExportRow &row : rows) {
        if (row.matchedField == QLatin1String("name"))
            ++b.name;
        else if (row.matchedField == QLatin1String("copies_path"))
            ++b.copiesPath;
        else if (row.matchedField == QLatin1String("description"))
            ++b.description;
        else if (row.matchedField == QLatin1String("tag"))
            ++b.tag;
    }
    return b;
}

QString SearchExportBreakdown::text() const
{
    return QStringLiteral("{name: %1, copies_path: %2, description: %3, tag: %4}")
        .arg(name)
        .arg(copiesPath)
        .arg(description)
        .arg(tag);
}

// The CASE and the COALESCE test name, copy path, description and tag in the same order, so
// matched_value comes from the field that matched_field names; reorder both together. Four
// placeholders stand in the CASE, four in the COALESCE and four in the WHERE, and
// kSearchExportArguments must follow that sum.
const QString &searchExportQuery()
{
    // fold() where the first form lowered ASCII only; every LIKE matches "%", "_" and
    // "\" literally.
    static const QString sql = QStringLiteral(
        "SELECT mf.hash, mf.name, mf.created_at,"
        " CASE WHEN fold(mf.name) LIKE ? ESCAPE '\\' THEN 'name'"
        " WHEN EXISTS(SELECT 1 FROM copies fc WHERE fc.file_id=mf.id AND fold(fc.path) LIKE ? ESCAPE '\\') THEN "
        "'copies_path'"
        " WHEN fold(mf.description) LIKE ? ESCAPE '\\' THEN 'description'"
        " WHEN EXISTS(SELECT 1 FROM tags ft WHERE ft.file_id = mf.id AND fold(ft.tag) LIKE ? ESCAPE '\\') THEN 'tag'"
        " ELSE 'other' END as matched_field,"
        " COALESCE( CASE WHEN fold(mf.name) LIKE ? ESCAPE '\\' THEN mf.name ELSE NULL END,"
        " (SELECT fc.path FROM copies fc WHERE fc.file_id=mf.id AND fold(fc.path) LIKE ? ESCAPE '\\' LIMIT 1),"
        " CASE WHEN fold(mf.description) LIKE ? ESCAPE '\\' THEN mf.description ELSE NULL END,"
        " (SELECT ft.tag FROM tags ft WHERE ft.file_id = mf.id AND fold(ft.tag) LIKE ? ESCAPE '\\' LIMIT 1) ) as "
        "matched_value"
        " FROM files mf WHERE fold(mf.name) LIKE ? ESCAPE '\\' OR fold(mf.description) LIKE ? ESCAPE '\\'"
        " OR EXISTS(SELECT 1 FROM tags ft WHERE ft.file_id = mf.id AND fold(ft.tag) LIKE ? ESCAPE '\\')"
        " OR EXISTS(SELECT 1 FROM copies fc WHERE fc.file_id=mf.id AND fold(fc.path) LIKE ? ESCAPE '\\')"
        " ORDER BY mf.created_at DESC");
    return sql;
}

QString searchExportPattern(const QString &query)
{
    // The query is folded first because the select compares the pattern with fold() of each
    // column, and both sides need the same form.
    return likePattern(fold(query));
}

SearchExportRow searchExportRow(const ResultRow &row)
{
    // A column that reads as no value becomes an empty text, 0 or "other", so the later steps need
    // no null checks.
    SearchExportRow out;
    out.hash = readOptionalColumn<QString>(row, u"hash").value_or(QString());
    out.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    out.createdAt = readOptionalColumn<qint64>(row, u"created_at").value_or(0);
    out.matchedField = readOptionalColumn<QString>(row, u"matched_field").value_or(QStringLiteral("other"));
    out.matchedValue = readOptionalColumn<QString>(row, u"matched_value").value_or(QString());
    return out;
}

QString searchExportFileName(const QString &query)
{
    QString stem;
    stem.reserve(query.size());
    for (QChar c : query) {
        const char16_t u = c.unicode();
        // The test is per UTF-16 unit, so the stem keeps the query's length: "lago 2" gives
        // "lago_2", and a character stored as a surrogate pair gives two underscores.
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        stem += keep ? c : QLatin1Char('_');
    }
    // The stem is pure ASCII by now, so units equal bytes: 16 for the prefix, up to 234 for the
    // stem and 5 for the suffix make 255.
    return QStringLiteral("corvanta_search_") + stem.left(kMaxNameStem) + QStringLiteral(".json");
}

QByteArray searchExportText(const QString &query, const QDateTime &exportedAt, const std::vector<SearchExportRow> &rows)
{
    const SearchExportBreakdown b = SearchExportBreakdown::of(rows);
    // ordered_json writes keys in the order they are assigned, where the plain json type would
    // sort them, so the order of these lines is the order in the file.
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["platform"] = "pc";
    doc["query"] = utf8(query);
    doc["exported_at"] = utf8(exportedAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    doc["total"] = rows.size();
    nlohmann::ordered_json breakdown;
    breakdown["name"] = b.name;
    breakdown["copies_path"] = b.copiesPath;
    breakdown["description"] = b.description;
    breakdown["tag"] = b.tag;
    doc["breakdown"] = std::move(breakdown);
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const SearchExportRow &row : rows) {
        nlohmann::ordered_json r;
        r["hash"] = utf8(row.hash);
        r["name"] = utf8(row.name);
        r["created_at"] = row.createdAt;
        r["matched_field"] = utf8(row.matchedField);
        r["matched_value"] = utf8(row.matchedValue);
        results.push_back(std::move(r));
    }
    doc["results"] = std::move(results);
    // A text that is not valid UTF-8 (a name read from a disk) is replaced, not refused.
    return QByteArray::fromStdString(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void writeSearchExportFile(const QString &path, const QByteArray &bytes)
{
    // Checked up front so that a missing folder gets a message of its own that names it.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir())
        throw std::runtime_error(utf8(QStringLiteral("cartella non trovata: ") + folder));
    // QSaveFile writes to a temporary file and replaces the target in commit(); leaving by an
    // exception before that discards the temporary one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(utf8(file.errorString()));
    const auto &writer = writerOverride();
    const qint64 written = writer ? writer(file, bytes) : file.write(bytes);
    // Catches both -1 and a short write. The reason is copied before cancelWriting(), so it
    // describes the write itself.
    if (written != bytes.size()) {
        const QString reason
            = file.errorString().isEmpty() ? QStringLiteral("scrittura incompleta") : file.errorString();
        file.cancelWriting();
        throw std::runtime_error(utf8(reason));
    }
    if (!file.commit())
        throw std::runtime_error(utf8(file.errorString()));
}

namespace searchExportTesting {
void setWriter(std::function<qint64(QIODevice &, const QByteArray &)> writer)
{
    // The holder has no lock and the write may run on a worker thread, so change it while no
    // export is writing.
    writerOverride() = std::move(writer);
}
} // namespace searchExportTesting

} // namespace corvanta
