#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <functional>
#include <vector>

namespace corvanta {

class ResultRow;

// One exported file and the field its match was found in.
struct SearchExportRow {
    QString hash;
    QString name;
    qint64 createdAt = 0;
    QString matchedField; // "name", "copies_path", "description", "tag" or "other"
    QString matchedValue;
};

// How many rows matched in each field ("other" counts in none).
struct SearchExportBreakdown {
    int name = 0;
    int copiesPath = 0;
    int description = 0;
    int tag = 0;

    static SearchExportBreakdown of(const std::vector<SearchExportRow> &rows);
    // "{name: <n>, copies_path: <n>, description: <n>, tag: <n>}"
    QString text() const;
};

// The export's select: every ? takes the same pattern (twelve of them), the typed text
// folded and matched literally.
const QString &searchExportQuery();
inline constexpr int kSearchExportArguments = 12;
QString searchExportPattern(const QString &query);

SearchExportRow searchExportRow(const ResultRow &row);

// "corvanta_search_<s>.json": s is the query with everything but ASCII letters and
// digits turned into "_", cut to 234 characters so the name stays within 255 bytes.
QString searchExportFileName(const QString &query);

// The export file's text: two-space indentation, keys in their order, UTF-8 unescaped.
QByteArray searchExportText(
    const QString &query, const QDateTime &exportedAt, const std::vector<SearchExportRow> &rows);

// Writes the file whole or not at all (an earlier file stays as it was); throws with
// the reason on failure. The folder must exist.
void writeSearchExportFile(const QString &path, const QByteArray &bytes);

namespace searchExportTesting {
// Replaces the step that writes the bytes into the open file (answers the bytes
// written, -1 on failure); an empty function puts the real one back.
void setWriter(std::function<qint64(QIODevice &, const QByteArray &)> writer);
} // namespace searchExportTesting

} // namespace corvanta
