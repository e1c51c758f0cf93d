/*
 * Turns a byte count into a short decimal-unit text, testing the largest unit first.
 */
#include "shell/format_bytes.h"

namespace corvanta {

QString formatBytes(qint64 bytes)
{
    if (bytes >= 1'000'000'000'000LL)
        return QString::number(double(bytes) / 1e12, 'f', 1) + QStringLiteral(" TB");
    if (bytes >= 1'000'000'000LL)
        return QString::number(double(bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
    if (bytes >= 1'000'000LL)
        return QString::number(double(bytes) / 1e6, 'f', 0) + QStringLiteral(" MB");
    // Rounding can give "0 KB" for 400 bytes, or "1000 KB" for 999'999; negative counts fall
    // through to the last line.
    if (bytes > 0)
        return QString::number(double(bytes) / 1e3, 'f', 0) + QStringLiteral(" KB");
    return QStringLiteral("0 KB");
}

} // namespace corvanta
