/*
 * Turns the loosely typed values of a result row into bool, qint64, QString or double. Each typed
 * read first looks the column up by name, then passes the value to one converter per target type.
 * The required reads throw when the column is absent or NULL, and the optional ones answer none.
 * The converters expect a value that is not NULL, so the lookup helpers must run before them.
 */
#include "catalogue/sql_value.h"

#include <QLocale>

#include <cmath>

namespace corvanta {
namespace {

CatalogueError missingColumn(QStringView column)
{
    return CatalogueError(QStringLiteral("colonna \"%1\" nulla o assente nella riga").arg(column));
}

// Text is false only when it is exactly "0", so an empty text counts as true, and so do bytes of
// any content.
bool toBool(const SqlValue &v)
{
    if (v.isInteger())
        return v.integer() != 0;
    if (v.isReal())
        return v.real() != 0.0;
    if (v.isText())
        return v.text() != QLatin1String("0");
    return true;
}

QString toText(const SqlValue &v)
{
    if (v.isText())
        return v.text();
    if (v.isInteger())
        return QString::number(v.integer());
    // The shortest form that reads back as the same double, so 0.1 prints as 0.1 without trailing
    // digits.
    if (v.isReal())
        return QString::number(v.real(), 'g', QLocale::FloatingPointShortest);
    return QString::fromUtf8(v.blob());
}

// Reals lose their fraction toward zero: 3.9 gives 3 and -3.9 gives -3. Text must be a whole
// number, so the text "3.9" throws although the real 3.9 is accepted.
qint64 toInteger(const SqlValue &v, QStringView column)
{
    if (v.isInteger())
        return v.integer();
    if (v.isReal()) {
        const double t = std::trunc(v.real());
        // Converting a double outside the qint64 range is undefined in C++. The bound lies just
        // under 2^63, about 9.223e18, and the finite test also stops NaN and infinities.
        if (!std::isfinite(t) || std::fabs(t) >= 9.2e18)
            throw CatalogueError(
                QStringLiteral("colonna \"%1\": valore reale fuori dall'intervallo intero").arg(column));
        return qint64(t);
    }
    if (v.isText()) {
        bool ok = false;
        const qint64 n = v.text().toLongLong(&ok, 10);
        if (ok)
            return n;
        throw CatalogueError(QStringLiteral("colonna \"%1\": \"%2\" non è un intero").arg(column, v.text()));
    }
    throw CatalogueError(QStringLiteral("colonna \"%1\": dati binari letti come intero").arg(column));
}

// Text is refused even when it looks like a number. Integers beyond 2^53 may be rounded to the
// nearest double.
double toReal(const SqlValue &v, QStringView column)
{
    if (v.isInteger())
        return double(v.integer());
    if (v.isReal())
        return v.real();
    throw CatalogueError(QStringLiteral("colonna \"%1\": il valore non è un numero").arg(column));
}

const SqlValue *present(const ResultRow &row, QStringView column)
{
    const SqlValue *v = row.find(column);
    return (v && !v->isNull()) ? v : nullptr;
}

// The reference points into the row, so it must not outlive it.
const SqlValue &required(const ResultRow &row, QStringView column)
{
    const SqlValue *v = present(row, column);
    if (!v)
        throw missingColumn(column);
    return *v;
}

} // namespace

QString SqlValue::displayText() const
{
    // Must come before toText, which would take a NULL for bytes and fail in blob().
    if (isNull())
        return QStringLiteral("null");
    return toText(*this);
}

const SqlValue *ResultRow::find(QStringView column) const
{
    if (!m_columns)
        return nullptr;
    // Names compare exactly, case included, and the first match wins when two columns share a
    // name. The position found indexes the values too, so both lists must have the same order and
    // length.
    for (qsizetype i = 0; i < m_columns->size(); ++i) {
        if (m_columns->at(i) == column)
            return &m_values[size_t(i)];
    }
    return nullptr;
}

template<>
bool readColumn<bool>(const ResultRow &row, QStringView c)
{
    return toBool(required(row, c));
}
template<>
qint64 readColumn<qint64>(const ResultRow &row, QStringView c)
{
    return toInteger(required(row, c), c);
}
template<>
QString readColumn<QString>(const ResultRow &row, QStringView c)
{
    return toText(required(row, c));
}
template<>
double readColumn<double>(const ResultRow &row, QStringView c)
{
    return toReal(required(row, c), c);
}

template<>
std::optional<bool> readOptionalColumn<bool>(const ResultRow &row, QStringView c)
{
    const SqlValue *v = present(row, c);
    return v ? std::optional<bool>(toBool(*v)) : std::nullopt;
}
template<>
std::optional<qint64> readOptionalColumn<qint64>(const ResultRow &row, QStringView c)
{
    // None stands only for an absent or NULL column. A value that does not convert, such as the
    // text "abc", still throws.
    const SqlValue *v = present(row, c);
    return v ? std::optional<qint64>(toInteger(*v, c)) : std::nullopt;
}
template<>
std::optional<QString> readOptionalColumn<QString>(const ResultRow &row, QStringView c)
{
    const SqlValue *v = present(row, c);
    return v ? std::optional<QString>(toText(*v)) : std::nullopt;
}
template<>
std::optional<double> readOptionalColumn<double>(const ResultRow &row, QStringView c)
{
    const SqlValue *v = present(row, c);
    return v ? std::optional<double>(toReal(*v, c)) : std::nullopt;
}

} // namespace corvanta
