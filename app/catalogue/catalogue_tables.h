#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace corvanta {

class CatalogueDatabase;

// One column of a table of the table layer, as its CREATE statement writes it.
struct ColumnDef {
    QString name;
    QString tableName;
    bool nullable = false;
    QString sqlType; // INTEGER, TEXT or REAL
    QString defaultValue; // a literal, empty when none
    QString constraint; // e.g. CHECK ("is_safe" IN (0, 1)), empty when none
    bool autoIncrement = false;
    // The record field that holds this column.
    QString fieldName;
};

enum class TableKind {
    Files,
    Tags,
    TagDictionary,
    Copies,
    Volumes,
    MediaType,
    StatusType,
    VolumeType
};

// The fixed description of one table: columns in order, primary key, unique keys.
struct TableInfo {
    TableKind kind;
    QString name;
    std::vector<ColumnDef> columns;
    QStringList primaryKey;
    std::vector<QStringList> uniqueKeys;

    const ColumnDef *column(const QString &name) const;
    // CREATE TABLE IF NOT EXISTS with quoted identifiers, as a new catalogue has it.
    QString createStatement() const;
    // The quoted column list, for typed selects.
    QString quotedColumnList() const;
};

// The descriptions of the eight tables, built once.
const TableInfo &tableInfo(TableKind kind);

// A table object of a CatalogueDatabase: its description and the database it belongs to.
class CatalogueTable {
public:
    CatalogueTable(const CatalogueDatabase &database, TableKind kind)
        : m_database(&database)
        , m_info(&tableInfo(kind))
    { }
    virtual ~CatalogueTable() = default;
    CatalogueTable(const CatalogueTable &) = delete;
    CatalogueTable &operator=(const CatalogueTable &) = delete;

    const TableInfo &info() const { return *m_info; }
    const QString &tableName() const { return m_info->name; }
    const std::vector<ColumnDef> &columns() const { return m_info->columns; }
    const CatalogueDatabase &database() const { return *m_database; }

    friend bool operator==(const CatalogueTable &a, const CatalogueTable &b)
    {
        return a.m_info->kind == b.m_info->kind && a.m_info->name == b.m_info->name;
    }

private:
    const CatalogueDatabase *m_database;
    const TableInfo *m_info;
};

struct MappedFile;
struct FileTag;
struct FileCopy;
struct Volume;

#define CORVANTA_TABLE(Class, Kind)                                                                                    \
    class Class final : public CatalogueTable {                                                                        \
    public:                                                                                                            \
        explicit Class(const CatalogueDatabase &database)                                                              \
            : CatalogueTable(database, TableKind::Kind)                                                                \
        { }                                                                                                            \
    };

CORVANTA_TABLE(TagDictionaryTable, TagDictionary)
CORVANTA_TABLE(MediaTypeTable, MediaType)
CORVANTA_TABLE(StatusTypeTable, StatusType)
CORVANTA_TABLE(VolumeTypeTable, VolumeType)
#undef CORVANTA_TABLE

class FilesTable final : public CatalogueTable {
public:
    using Record = MappedFile;
    explicit FilesTable(const CatalogueDatabase &database)
        : CatalogueTable(database, TableKind::Files)
    { }
};
class TagsTable final : public CatalogueTable {
public:
    using Record = FileTag;
    explicit TagsTable(const CatalogueDatabase &database)
        : CatalogueTable(database, TableKind::Tags)
    { }
};
class CopiesTable final : public CatalogueTable {
public:
    using Record = FileCopy;
    explicit CopiesTable(const CatalogueDatabase &database)
        : CatalogueTable(database, TableKind::Copies)
    { }
};
class VolumesTable final : public CatalogueTable {
public:
    using Record = Volume;
    explicit VolumesTable(const CatalogueDatabase &database)
        : CatalogueTable(database, TableKind::Volumes)
    { }
};

} // namespace corvanta
