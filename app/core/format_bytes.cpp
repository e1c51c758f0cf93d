/*
 * Writes byte counts and decimals as text, rounding on the digits themselves and not in floating
 * point. formatBytes picks the unit first and rounds afterwards, so 999999999999 bytes read
 * "1000.0 GB", not "1.0 TB".
 */
#include "core/format_bytes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace corvanta {

QString formatDecimalHalfUp(double value, int decimals)
{
    if (!std::isfinite(value))
        return QStringLiteral("0");
    const bool negative = std::signbit(value);
    // A double's exact decimal form has at most 1074 fraction digits; 1100 keeps
    // to_chars exact, so the rounding below sees the true digits, not a rounded print.
    std::array<char, 1500> buf{};
    // At most 309 whole digits, the point and 1100 decimals: 1410 characters, which fit the
    // buffer.
    const auto res
        = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value), std::chars_format::fixed, 1100);
    std::string exact(buf.data(), res.ptr);
    const auto point = exact.find('.');
    std::string whole = exact.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : exact.substr(point + 1);
    // Makes sure the digit that decides the rounding, fraction[decimals], exists.
    fraction.resize(std::max<size_t>(fraction.size(), size_t(decimals) + 1), '0');

    std::string digits = whole + fraction.substr(0, size_t(decimals));
    if (fraction[size_t(decimals)] >= '5') {
        // Carries leftwards through nines: 9.96 with one decimal starts as "99", turns to "00",
        // gets a leading 1 and ends as "10.0".
        int i = int(digits.size()) - 1;
        for (; i >= 0; --i) {
            if (digits[size_t(i)] == '9') {
                digits[size_t(i)] = '0';
            } else {
                ++digits[size_t(i)];
                break;
            }
        }
        if (i < 0)
            digits.insert(digits.begin(), '1');
    }
    const size_t wholeLen = digits.size() - size_t(decimals);
    std::string text = digits.substr(0, wholeLen);
    if (decimals > 0)
        text += '.' + digits.substr(wholeLen);
    // Keeps a rounded zero free of a sign: -0.04 with one decimal is "0.0".
    bool allZero = text.find_first_not_of("0.") == std::string::npos;
    if (negative && !allZero)
        text.insert(text.begin(), '-');
    return QString::fromStdString(text);
}

QString formatBytes(qint64 bytes)
{
    const double x = double(bytes);
    if (x >= 1e12)
        return formatDecimalHalfUp(x / 1e12, 1) + QStringLiteral(" TB");
    if (x >= 1e9)
        return formatDecimalHalfUp(x / 1e9, 1) + QStringLiteral(" GB");
    if (x >= 1e6)
        return formatDecimalHalfUp(x / 1e6, 0) + QStringLiteral(" MB");
    // 500 bytes give "1 KB", 499 give "0 KB"; negative counts fall through to "0 KB".
    if (bytes > 0)
        return formatDecimalHalfUp(x / 1e3, 0) + QStringLiteral(" KB");
    return QStringLiteral("0 KB");
}

} // namespace corvanta
