/*
 * Describes the catalogue's tables in memory and turns those descriptions into SQL text. A chain
 * of builder calls fills one description per table, the whole set is built at the first lookup and
 * kept for the rest of the process, and callers get references into it. The CREATE statement and
 * the quoted column list are both derived from the same ordered column vector, so a change to a
 * column here reaches both. No database is touched.
 */
#include "catalogue/catalogue_tables.h"

#include <array>

namespace corvanta {
namespace {

// Double quotes inside the identifier are not doubled, so a name must contain none.
QString quoted(const QString &identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

QString quotedList(const QStringList &names)
{
    QStringList out;
    for (const QString &n : names)
        out.append(quoted(n));
    return out.join(QStringLiteral(", "));
}

// Columns are kept in call order, which becomes their order in the SQL. Keys are not part of the
// chain: buildAll sets them on info afterwards.
struct Builder {
    TableInfo info;
    Builder(TableKind kind, const char *name)
        : info{kind, QString::fromLatin1(name), {}, {}, {}}
    { }

    // def is SQL text, not a value: "''" gives DEFAULT '' (an empty string), while "" means no
    // DEFAULT clause at all.
    Builder &col(const char *name, const char *field, const char *type, bool nullable, const char *def = "",
        bool isFlag = false, bool autoIncrement = false)
    {
        ColumnDef c;
        c.name = QString::fromLatin1(name);
        c.tableName = info.name;
        c.nullable = nullable;
        c.sqlType = QString::fromLatin1(type);
        c.defaultValue = QString::fromLatin1(def);
        // For is_safe this gives CHECK ("is_safe" IN (0, 1)), since SQLite would otherwise store
        // any integer in the column.
        if (isFlag)
            c.constraint = QStringLiteral("CHECK (%1 IN (0, 1))").arg(quoted(c.name));
        c.autoIncrement = autoIncrement;
        c.fieldName = QString::fromLatin1(field);
        info.columns.push_back(c);
        return *this;
    }
    Builder &id() { return col("id", "id", "INTEGER", false, "", false, true); }
    Builder &flag(const char *name, const char *field) { return col(name, field, "INTEGER", false, "0", true); }
};

// The order of the returned array must follow the enumerators of TableKind, because tableInfo uses
// the kind as an index.
std::array<TableInfo, 8> buildAll()
{
    Builder files(TableKind::Files, "files");
    files.id()
        .col("hash", "hash", "TEXT", false)
        .col("name", "name", "TEXT", false, "''")
        .col("size", "size", "INTEGER", true)
        .col("description", "description", "TEXT", true)
        .col("media_type", "mediaType", "INTEGER", true)
        .col("created_at", "createdAt", "INTEGER", true)
        .col("lat", "lat", "REAL", true)
        .col("lng", "lng", "REAL", true)
        .flag("is_safe", "isSafe");
    // The key is listed even though id() already marks the column; createStatement then leaves out
    // the table-level clause.
    files.info.primaryKey = {QStringLiteral("id")};
    // Each inner list is one UNIQUE constraint, here on hash alone, so two rows cannot share a
    // hash.
    files.info.uniqueKeys = {{QStringLiteral("hash")}};

    Builder tags(TableKind::Tags, "tags");
    tags.col("file_id", "fileId", "INTEGER", false).col("tag", "tag", "TEXT", false);
    // The pair is the key: a tag may appear on many files, but once per file.
    tags.info.primaryKey = {QStringLiteral("file_id"), QStringLiteral("tag")};

    Builder dictionary(TableKind::TagDictionary, "tag_dictionary");
    dictionary.col("tag", "tag", "TEXT", false)
        .col("category", "category", "TEXT", true)
        .col("use_count", "useCount", "INTEGER", false, "0");
    dictionary.info.primaryKey = {QStringLiteral("tag")};

    Builder copies(TableKind::Copies, "copies");
    copies.id()
        .col("file_id", "fileId", "INTEGER", false)
        .col("device_id", "deviceId", "TEXT", false, "''")
        .col("path", "path", "TEXT", false, "''")
        .col("status", "status", "INTEGER", false, "0")
        .col("volume_id", "volumeId", "INTEGER", true)
        .col("volume_serial", "volumeSerial", "TEXT", true)
        .col("asset_id", "assetId", "TEXT", true)
        .col("uploaded_at", "uploadedAt", "INTEGER", true);
    copies.info.primaryKey = {QStringLiteral("id")};
    // Uniqueness covers the three columns together, so a file may have the same path on two
    // devices. All three are NOT NULL, which matters because SQLite treats NULLs in a UNIQUE key
    // as distinct and would let duplicates in.
    copies.info.uniqueKeys = {{QStringLiteral("file_id"), QStringLiteral("device_id"), QStringLiteral("path")}};

    Builder volumes(TableKind::Volumes, "volumes");
    volumes.id()
        .col("label", "label", "TEXT", false)
        .col("alias", "alias", "TEXT", true)
        .col("type", "type", "INTEGER", false, "0")
        .col("root_path", "rootPath", "TEXT", false, "''")
        .col("serial_number", "serialNumber", "TEXT", true)
        .col("scan_from", "scanFrom", "TEXT", true)
        .col("device_id", "deviceId", "TEXT", true)
        .col("backup_path", "backupPath", "TEXT", true)
        .flag("ignored", "ignored")
        .col("last_seen", "lastSeen", "INTEGER", true)
        .col("last_scanned", "lastScanned", "INTEGER", true)
        .col("total_size", "totalSize", "INTEGER", true)
        .col("free_size", "freeSize", "INTEGER", true)
        .flag("is_backup", "isBackup")
        .flag("is_read_only", "isReadOnly");
    volumes.info.primaryKey = {QStringLiteral("id")};

    // The id here has no AUTOINCREMENT, so these tables get their key from the table-level PRIMARY
    // KEY clause.
    auto lookup = [](TableKind kind, const char *name) {
        Builder b(kind, name);
        b.col("id", "id", "INTEGER", false).col("name", "name", "TEXT", false);
        b.info.primaryKey = {QStringLiteral("id")};
        return b.info;
    };

    return {files.info, tags.info, dictionary.info, copies.info, volumes.info,
        lookup(TableKind::MediaType, "media_type"), lookup(TableKind::StatusType, "statustype"),
        lookup(TableKind::VolumeType, "volume_type")};
}

} // namespace

const TableInfo &tableInfo(TableKind kind)
{
    // Initialisation of a local static is thread-safe, and the array never changes afterwards, so
    // the pointers that table objects keep stay valid.
    static const std::array<TableInfo, 8> all = buildAll();
    // TagDictionary is 2 and picks the third entry. There is no range check, so kind must be a
    // real enumerator.
    return all[size_t(kind)];
}

// Compares names exactly, including case, and answers null when none matches. The pointer leads
// into columns and lasts only as long as that vector is unchanged.
const ColumnDef *TableInfo::column(const QString &columnName) const
{
    for (const ColumnDef &c : columns) {
        if (c.name == columnName)
            return &c;
    }
    return nullptr;
}

// Names come in the order of columns, so a result can be read by position; for tags the list is
// "file_id", "tag".
QString TableInfo::quotedColumnList() const
{
    QStringList names;
    for (const ColumnDef &c : columns)
        names.append(c.name);
    return quotedList(names);
}

// For tags the result is CREATE TABLE IF NOT EXISTS "tags" ("file_id" INTEGER NOT NULL, "tag" TEXT
// NOT NULL, PRIMARY KEY ("file_id", "tag")); A table that already exists is left as it is, even
// when its columns differ.
QString TableInfo::createStatement() const
{
    QStringList parts;
    bool autoIncrementKey = false;
    for (const ColumnDef &c : columns) {
        QString d = quoted(c.name) + QLatin1Char(' ') + c.sqlType
            + (c.nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
        // SQLite accepts AUTOINCREMENT only directly after PRIMARY KEY on an INTEGER column, so
        // this key is written inline.
        if (c.autoIncrement) {
            d += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
            autoIncrementKey = true;
        }
        if (!c.defaultValue.isEmpty())
            d += QStringLiteral(" DEFAULT ") + c.defaultValue;
        if (!c.constraint.isEmpty())
            d += QLatin1Char(' ') + c.constraint;
        parts.append(d);
    }
    // A second PRIMARY KEY clause would make SQLite refuse the statement, so it is skipped after
    // an inline key.
    if (!autoIncrementKey && !primaryKey.isEmpty())
        parts.append(QStringLiteral("PRIMARY KEY (%1)").arg(quotedList(primaryKey)));
    // Table constraints have to follow the last column definition in SQLite's grammar.
    for (const QStringList &key : uniqueKeys)
        parts.append(QStringLiteral("UNIQUE (%1)").arg(quotedList(key)));
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2);").arg(quoted(name), parts.join(QStringLiteral(", ")));
}

} // namespace corvanta
