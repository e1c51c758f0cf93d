#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QLatin1String>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace corvanta {

// Every failure of the catalogue: SQLite's message and code, or the store's own.
class CatalogueError : public std::runtime_error {
public:
    explicit CatalogueError(const QString &message, int sqliteCode = 0)
        : std::runtime_error(message.toStdString())
        , m_code(sqliteCode)
    { }
    QString message() const { return QString::fromUtf8(what()); }
    // SQLite's primary or extended result code, 0 for the store's own errors.
    int sqliteCode() const { return m_code; }

private:
    int m_code;
};

// A record that does not fit its table's columns; raised before any statement runs.
class InvalidDataError final : public CatalogueError {
public:
    using CatalogueError::CatalogueError;
};

// One value as SQLite keeps it: NULL, integer, real, text or bytes. A boolean
// binds as 1 or 0. Anything else does not convert, so it cannot be bound.
class SqlValue {
public:
    using Storage = std::variant<std::monostate, qint64, double, QString, QByteArray>;

    SqlValue() = default;
    SqlValue(std::nullptr_t) { }
    SqlValue(std::nullopt_t) { }
    SqlValue(bool v)
        : m_value(qint64(v ? 1 : 0))
    { }
    SqlValue(int v)
        : m_value(qint64(v))
    { }
    SqlValue(long v)
        : m_value(qint64(v))
    { }
    SqlValue(long long v)
        : m_value(qint64(v))
    { }
    SqlValue(double v)
        : m_value(v)
    { }
    SqlValue(const QString &v)
        : m_value(v)
    { }
    SqlValue(QString &&v)
        : m_value(std::move(v))
    { }
    SqlValue(QLatin1String v)
        : m_value(QString(v))
    { }
    SqlValue(const char *v)
        : m_value(QString::fromUtf8(v))
    { }
    SqlValue(const QByteArray &v)
        : m_value(v)
    { }
    template<typename T>
    SqlValue(const std::optional<T> &v)
    {
        if (v)
            *this = SqlValue(*v);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    bool isInteger() const { return std::holds_alternative<qint64>(m_value); }
    bool isReal() const { return std::holds_alternative<double>(m_value); }
    bool isText() const { return std::holds_alternative<QString>(m_value); }
    bool isBlob() const { return std::holds_alternative<QByteArray>(m_value); }

    qint64 integer() const { return std::get<qint64>(m_value); }
    double real() const { return std::get<double>(m_value); }
    const QString &text() const { return std::get<QString>(m_value); }
    const QByteArray &blob() const { return std::get<QByteArray>(m_value); }
    const Storage &storage() const { return m_value; }

    // The value as the text forms of records print it ("null" for NULL).
    QString displayText() const;

    friend bool operator==(const SqlValue &a, const SqlValue &b) { return a.m_value == b.m_value; }

private:
    Storage m_value;
};

using SqlArgs = std::vector<SqlValue>;

// An argument list built without a braced list: GCC 12 miscompiles braced lists whose
// lifetime spans a co_await.
template<typename... Ts>
SqlArgs sqlArgs(Ts &&...values)
{
    SqlArgs out;
    out.reserve(sizeof...(Ts));
    (out.emplace_back(std::forward<Ts>(values)), ...);
    return out;
}

// The declared kind of a bound argument of a literal select.
enum class SqlKind {
    Integer,
    Real,
    Text,
    Boolean,
    Any
};

// One bound argument of a literal select: a declared kind and a value that may be null.
struct SqlVariable {
    SqlKind kind = SqlKind::Any;
    SqlValue value;

    static SqlVariable withInt(std::optional<qint64> v) { return {SqlKind::Integer, SqlValue(v)}; }
    static SqlVariable withReal(std::optional<double> v) { return {SqlKind::Real, SqlValue(v)}; }
    static SqlVariable withString(std::optional<QString> v) { return {SqlKind::Text, SqlValue(v)}; }
    static SqlVariable withBool(std::optional<bool> v) { return {SqlKind::Boolean, SqlValue(v)}; }
};

// One row of a literal select: the column names SQLite reports (the alias after AS
// where one is written) with the raw values.
class ResultRow {
public:
    ResultRow() = default;
    ResultRow(std::shared_ptr<const QStringList> columns, std::vector<SqlValue> values)
        : m_columns(std::move(columns))
        , m_values(std::move(values))
    { }

    // The value of a column, or nullptr when the row has no column of that name.
    const SqlValue *find(QStringView column) const;
    QStringList columnNames() const { return m_columns ? *m_columns : QStringList(); }
    const std::vector<SqlValue> &values() const { return m_values; }

private:
    std::shared_ptr<const QStringList> m_columns;
    std::vector<SqlValue> m_values;
};

// Column reads by declared kind: bool, qint64, QString or double. readColumn fails when
// the column is null or not in the row; readOptionalColumn gives none then.
template<typename T>
T readColumn(const ResultRow &row, QStringView column);
template<typename T>
std::optional<T> readOptionalColumn(const ResultRow &row, QStringView column);

template<>
bool readColumn<bool>(const ResultRow &, QStringView);
template<>
qint64 readColumn<qint64>(const ResultRow &, QStringView);
template<>
QString readColumn<QString>(const ResultRow &, QStringView);
template<>
double readColumn<double>(const ResultRow &, QStringView);
template<>
std::optional<bool> readOptionalColumn<bool>(const ResultRow &, QStringView);
template<>
std::optional<qint64> readOptionalColumn<qint64>(const ResultRow &, QStringView);
template<>
std::optional<QString> readOptionalColumn<QString>(const ResultRow &, QStringView);
template<>
std::optional<double> readOptionalColumn<double>(const ResultRow &, QStringView);

} // namespace corvanta
