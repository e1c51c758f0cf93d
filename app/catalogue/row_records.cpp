/*
 * Turns catalogue rows into records, and records into text, JSON, hashes and bound columns. The
 * visitFields overloads hold the one list of fields for each record, and the generic helpers walk
 * that list with a small visitor, so they agree on names and order. The public functions mostly
 * just choose the record type. A change to a record's fields therefore has to be made in its
 * struct and in its list together.
 */
#include "catalogue/row_records.h"

#include <QHashFunctions>
#include <QLocale>

#include <concepts>
#include <type_traits>

#include "catalogue/catalogue_tables.h"

namespace corvanta {
namespace {

// Each record's fields in column order: (field name, column name, member).
template<typename R, typename F>
requires std::same_as<std::remove_const_t<R>, MappedFile>
void visitFields(R &r, F &&f)
{
    // The first name is used in text and JSON, the second in SQL. A member missing from this list
    // would keep its default when a row is read, and would be absent from the text, JSON and hash,
    // without any error.
    f("id", "id", r.id);
    f("hash", "hash", r.hash);
    f("name", "name", r.name);
    f("size", "size", r.size);
    f("description", "description", r.description);
    f("mediaType", "media_type", r.mediaType);
    f("createdAt", "created_at", r.createdAt);
    f("lat", "lat", r.lat);
    f("lng", "lng", r.lng);
    f("isSafe", "is_safe", r.isSafe);
}

template<typename R, typename F>
requires std::same_as<std::remove_const_t<R>, FileTag>
void visitFields(R &r, F &&f)
{
    // R may be const or not: mapRow passes a mutable record to be filled, while the other helpers
    // pass a const one to be read.
    f("fileId", "file_id", r.fileId);
    f("tag", "tag", r.tag);
}

template<typename R, typename F>
requires std::same_as<std::remove_const_t<R>, FileCopy>
void visitFields(R &r, F &&f)
{
    f("id", "id", r.id);
    f("fileId", "file_id", r.fileId);
    f("deviceId", "device_id", r.deviceId);
    f("path", "path", r.path);
    f("status", "status", r.status);
    f("volumeId", "volume_id", r.volumeId);
    f("volumeSerial", "volume_serial", r.volumeSerial);
    f("assetId", "asset_id", r.assetId);
    f("uploadedAt", "uploaded_at", r.uploadedAt);
}

// Volume and VolumesCompanion share the field list.
template<typename R, typename F>
requires std::same_as<std::remove_const_t<R>, Volume> || std::same_as<std::remove_const_t<R>, VolumesCompanion>
void visitFields(R &r, F &&f)
{
    // The same member is a plain value or an optional in Volume but a Field in VolumesCompanion,
    // so a visitor used on both must accept any of these types.
    f("id", "id", r.id);
    f("label", "label", r.label);
    f("alias", "alias", r.alias);
    f("type", "type", r.type);
    f("rootPath", "root_path", r.rootPath);
    f("serialNumber", "serial_number", r.serialNumber);
    f("scanFrom", "scan_from", r.scanFrom);
    f("deviceId", "device_id", r.deviceId);
    f("backupPath", "backup_path", r.backupPath);
    f("ignored", "ignored", r.ignored);
    f("lastSeen", "last_seen", r.lastSeen);
    f("lastScanned", "last_scanned", r.lastScanned);
    f("totalSize", "total_size", r.totalSize);
    f("freeSize", "free_size", r.freeSize);
    f("isBackup", "is_backup", r.isBackup);
    f("isReadOnly", "is_read_only", r.isReadOnly);
}

template<typename T>
struct IsOptional : std::false_type { };
template<typename T>
struct IsOptional<std::optional<T>> : std::true_type { };

template<typename M>
void readMember(const ResultRow &row, const QString &column, M &member)
{
    // The member's own type chooses the reader, so making a struct member optional is enough to
    // let its column be null.
    if constexpr (IsOptional<M>::value)
        member = readOptionalColumn<typename M::value_type>(row, column);
    else
        member = readColumn<M>(row, column);
}

template<typename R>
R mapRow(const ResultRow &row, const QString &prefix)
{
    R record;
    visitFields(record, [&](const char *, const char *column, auto &member) {
        // With the prefix "f", the column media_type is looked up as "f.media_type", so a joined
        // query has to name its result columns that way. Without a prefix the bare column name is
        // used.
        const QString name
            = prefix.isEmpty() ? QString::fromLatin1(column) : prefix + QLatin1Char('.') + QString::fromLatin1(column);
        readMember(row, name, member);
    });
    return record;
}

QString valueText(qint64 v)
{
    return QString::number(v);
}
QString valueText(double v)
{
    // Uses the fewest digits that still read back as the same double, so 0.1 prints as 0.1 and not
    // with a tail of rounding digits.
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}
QString valueText(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
QString valueText(const QString &v)
{
    return v;
}
template<typename T>
QString valueText(const std::optional<T> &v)
{
    // The plain overloads have to stay above this template. Types such as qint64 and bool belong
    // to no namespace that could be searched on instantiation, so an overload declared further
    // down would not be found.
    return v ? valueText(*v) : QStringLiteral("null");
}
template<typename T>
QString valueText(const Field<T> &v)
{
    // Keeps three states apart: an absent field gives Value.absent(), a given null gives
    // Value(null), and a given 5 gives Value(5).
    return v.present() ? QStringLiteral("Value(%1)").arg(valueText(v.value())) : QStringLiteral("Value.absent()");
}

template<typename R>
QString recordText(const char *name, const R &record)
{
    // A FileTag with fileId 5 and tag "sea" becomes "FileTag(fileId: 5, tag: sea)". Strings are
    // neither quoted nor escaped, so the text is for reading and cannot be parsed back reliably.
    QStringList parts;
    visitFields(record, [&](const char *field, const char *, const auto &member) {
        parts.append(QString::fromLatin1(field) + QStringLiteral(": ") + valueText(member));
    });
    return QString::fromLatin1(name) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

nlohmann::ordered_json jsonValue(qint64 v)
{
    return v;
}
nlohmann::ordered_json jsonValue(double v)
{
    return v;
}
nlohmann::ordered_json jsonValue(bool v)
{
    return v;
}
nlohmann::ordered_json jsonValue(const QString &v)
{
    // toStdString gives UTF-8, which is the encoding the JSON library expects in its strings.
    return v.toStdString();
}
template<typename T>
nlohmann::ordered_json jsonValue(const std::optional<T> &v)
{
    // An empty optional becomes an explicit null, so its key still appears in the object.
    return v ? jsonValue(*v) : nlohmann::ordered_json(nullptr);
}

template<typename R>
nlohmann::ordered_json recordJson(const R &record)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    visitFields(record, [&](const char *field, const char *, const auto &member) { out[field] = jsonValue(member); });
    return out;
}

size_t hashValue(qint64 v, size_t seed)
{
    return ::qHash(v, seed);
}
size_t hashValue(double v, size_t seed)
{
    return ::qHash(v, seed);
}
size_t hashValue(bool v, size_t seed)
{
    return ::qHash(v, seed);
}
size_t hashValue(const QString &v, size_t seed)
{
    return ::qHash(v, seed);
}
template<typename T>
size_t hashValue(const std::optional<T> &v, size_t seed)
{
    // A present value is hashed with a changed seed, so that an empty optional and a present 0 do
    // not hash alike merely because both feed 0 to qHash.
    return v ? hashValue(*v, seed ^ 0x9e3779b9u) : ::qHash(0, seed);
}

template<typename R>
size_t recordHash(const R &record, size_t seed)
{
    QtPrivate::QHashCombine combine;
    // Each member is hashed with seed 0 and then mixed into the running seed. The mixing depends
    // on order, so swapping the values of two fields normally changes the result.
    visitFields(
        record, [&](const char *, const char *, const auto &member) { seed = combine(seed, hashValue(member, 0)); });
    return seed;
}

} // namespace

std::vector<std::pair<QString, SqlValue>> VolumesCompanion::toColumns() const
{
    std::vector<std::pair<QString, SqlValue>> out;
    visitFields(*this, [&](const char *, const char *column, const auto &field) {
        // Absent fields are left out, but a given null stays in. A companion with only label set
        // yields one pair; setting alias to null as well yields two.
        if (field.present())
            out.emplace_back(QString::fromLatin1(column), SqlValue(field.value()));
    });
    return out;
}

std::vector<ValidationFailure> validateVolumesCompanion(const VolumesCompanion &companion, bool inserting)
{
    std::vector<ValidationFailure> failures;
    const TableInfo &info = tableInfo(TableKind::Volumes);
    visitFields(companion, [&](const char *fieldName, const char *column, const auto &field) {
        const QString name = QString::fromLatin1(fieldName);
        if (field.present()) {
            // Nullability comes from the table definition, not from the companion, whose fields
            // can all hold null. A column the definition does not know is passed over.
            const ColumnDef *def = info.column(QString::fromLatin1(column));
            if (def && !def->nullable && !field.value())
                failures.push_back({name,
                    QStringLiteral("This column is not nullable and doesn't have a default value. "
                                   "Null fields thus can't be inserted.")});
        } else if (inserting && name == QLatin1String("label")) {
            // An update may leave label out, so its absence counts only on insert. It is the one
            // field whose absence is reported here.
            failures.push_back({name, QStringLiteral("This value was required, but isn't present")});
        }
    });
    return failures;
}

void requireValidVolumesCompanion(const VolumesCompanion &companion, bool inserting)
{
    const std::vector<ValidationFailure> failures = validateVolumesCompanion(companion, inserting);
    if (failures.empty())
        return;
    // All failures go into one message, one line for each, after the companion's full text, so a
    // caller sees every rejected field at once.
    QString message
        = QStringLiteral("Sorry, ") + toString(companion) + QStringLiteral(" cannot be used for that because: \n");
    for (const ValidationFailure &f : failures)
        message += QStringLiteral("• ") + f.field + QStringLiteral(": ") + f.message + QLatin1Char('\n');
    throw InvalidDataError(message);
}

MappedFile rowToMappedFile(const ResultRow &row, const QString &prefix)
{
    return mapRow<MappedFile>(row, prefix);
}
FileTag rowToFileTag(const ResultRow &row, const QString &prefix)
{
    return mapRow<FileTag>(row, prefix);
}
FileCopy rowToFileCopy(const ResultRow &row, const QString &prefix)
{
    return mapRow<FileCopy>(row, prefix);
}
Volume rowToVolume(const ResultRow &row, const QString &prefix)
{
    return mapRow<Volume>(row, prefix);
}

QString toString(const MappedFile &r)
{
    return recordText("MappedFile", r);
}
QString toString(const FileTag &r)
{
    return recordText("FileTag", r);
}
QString toString(const FileCopy &r)
{
    return recordText("FileCopy", r);
}
QString toString(const Volume &r)
{
    return recordText("Volume", r);
}
QString toString(const VolumesCompanion &c)
{
    return recordText("VolumesCompanion", c);
}

nlohmann::ordered_json toJson(const MappedFile &r)
{
    return recordJson(r);
}
nlohmann::ordered_json toJson(const FileTag &r)
{
    return recordJson(r);
}
nlohmann::ordered_json toJson(const FileCopy &r)
{
    return recordJson(r);
}
nlohmann::ordered_json toJson(const Volume &r)
{
    return recordJson(r);
}

size_t qHash(const MappedFile &r, size_t seed)
{
    // Agrees with the defaulted operator==: equal records have equal members and so equal hashes,
    // as QHash and QSet need.
    return recordHash(r, seed);
}
size_t qHash(const FileTag &r, size_t seed)
{
    return recordHash(r, seed);
}
size_t qHash(const FileCopy &r, size_t seed)
{
    return recordHash(r, seed);
}
size_t qHash(const Volume &r, size_t seed)
{
    return recordHash(r, seed);
}
size_t qHash(const VolumesCompanion &c, size_t seed)
{
    QtPrivate::QHashCombine combine;
    // operator== compares toColumns, so the hash is built from the same list. Absent fields add
    // nothing, and the column name is mixed in so that the same text under label and under alias
    // counts differently. Values that differ but display alike may collide, which equality then
    // settles.
    for (const auto &[column, value] : c.toColumns()) {
        seed = combine(seed, ::qHash(column));
        seed = combine(seed, ::qHash(value.displayText()));
    }
    return seed;
}

} // namespace corvanta
