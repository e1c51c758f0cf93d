#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/sql_value.h"

namespace corvanta {

// A row of files.
struct MappedFile {
    qint64 id = 0;
    QString hash;
    QString name;
    std::optional<qint64> size;
    std::optional<QString> description;
    std::optional<qint64> mediaType;
    std::optional<qint64> createdAt;
    std::optional<double> lat;
    std::optional<double> lng;
    bool isSafe = false;

    friend bool operator==(const MappedFile &, const MappedFile &) = default;
};

// A row of tags.
struct FileTag {
    qint64 fileId = 0;
    QString tag;

    friend bool operator==(const FileTag &, const FileTag &) = default;
};

// A row of copies.
struct FileCopy {
    qint64 id = 0;
    qint64 fileId = 0;
    QString deviceId;
    QString path;
    qint64 status = 0;
    std::optional<qint64> volumeId;
    std::optional<QString> volumeSerial;
    std::optional<QString> assetId;
    std::optional<qint64> uploadedAt;

    friend bool operator==(const FileCopy &, const FileCopy &) = default;
};

// A row of volumes (orphan_backup_only is read with literal SQL only).
struct Volume {
    qint64 id = 0;
    QString label;
    std::optional<QString> alias;
    qint64 type = 0;
    QString rootPath;
    std::optional<QString> serialNumber;
    std::optional<QString> scanFrom;
    std::optional<QString> deviceId;
    std::optional<QString> backupPath;
    bool ignored = false;
    std::optional<qint64> lastSeen;
    std::optional<qint64> lastScanned;
    std::optional<qint64> totalSize;
    std::optional<qint64> freeSize;
    bool isBackup = false;
    bool isReadOnly = false;

    friend bool operator==(const Volume &, const Volume &) = default;
};

// A field of a companion: absent, or given with a value that may be null.
template<typename T>
class Field {
public:
    Field() = default;
    Field(T value)
        : m_present(true)
        , m_value(std::move(value))
    { }
    Field(std::nullopt_t)
        : m_present(true)
    { }
    Field(std::optional<T> value)
        : m_present(true)
        , m_value(std::move(value))
    { }
    static Field absent() { return Field(); }

    bool present() const { return m_present; }
    const std::optional<T> &value() const { return m_value; }

    friend bool operator==(const Field &, const Field &) = default;

private:
    bool m_present = false;
    std::optional<T> m_value;
};

// The insert and update record of volumes: each of the sixteen fields given or absent.
struct VolumesCompanion {
    Field<qint64> id;
    Field<QString> label;
    Field<QString> alias;
    Field<qint64> type;
    Field<QString> rootPath;
    Field<QString> serialNumber;
    Field<QString> scanFrom;
    Field<QString> deviceId;
    Field<QString> backupPath;
    Field<bool> ignored;
    Field<qint64> lastSeen;
    Field<qint64> lastScanned;
    Field<qint64> totalSize;
    Field<qint64> freeSize;
    Field<bool> isBackup;
    Field<bool> isReadOnly;

    // The insert form: label is required.
    static VolumesCompanion insert(const QString &label)
    {
        VolumesCompanion c;
        c.label = label;
        return c;
    }

    // Column name -> bound value of every given field, in field order.
    std::vector<std::pair<QString, SqlValue>> toColumns() const;

    friend bool operator==(const VolumesCompanion &a, const VolumesCompanion &b)
    {
        return a.toColumns() == b.toColumns();
    }
};

struct ValidationFailure {
    QString field;
    QString message;
};

// Checks given null values against NOT NULL columns and, when inserting, the presence
// of label.
std::vector<ValidationFailure> validateVolumesCompanion(const VolumesCompanion &companion, bool inserting);
// Throws InvalidDataError with the failures when there are any.
void requireValidVolumesCompanion(const VolumesCompanion &companion, bool inserting);

// Row mapping: columns by name, or by prefix + "." + name when a prefix is given.
MappedFile rowToMappedFile(const ResultRow &row, const QString &prefix = {});
FileTag rowToFileTag(const ResultRow &row, const QString &prefix = {});
FileCopy rowToFileCopy(const ResultRow &row, const QString &prefix = {});
Volume rowToVolume(const ResultRow &row, const QString &prefix = {});

// Text forms, for diagnostics: Name(field: value, ...).
QString toString(const MappedFile &record);
QString toString(const FileTag &record);
QString toString(const FileCopy &record);
QString toString(const Volume &record);
QString toString(const VolumesCompanion &companion);

// JSON forms: the field names as keys, in field order.
nlohmann::ordered_json toJson(const MappedFile &record);
nlohmann::ordered_json toJson(const FileTag &record);
nlohmann::ordered_json toJson(const FileCopy &record);
nlohmann::ordered_json toJson(const Volume &record);

size_t qHash(const MappedFile &record, size_t seed = 0);
size_t qHash(const FileTag &record, size_t seed = 0);
size_t qHash(const FileCopy &record, size_t seed = 0);
size_t qHash(const Volume &record, size_t seed = 0);
size_t qHash(const VolumesCompanion &companion, size_t seed = 0);

} // namespace corvanta
