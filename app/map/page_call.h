#pragma once

#include <QString>

namespace corvanta {

// Arguments of at most this many characters go into the script as they are.
inline constexpr qsizetype kPageLiteralLimit = 256 * 1024;

// A call of the map page's function with a JSON argument. A long argument is handed
// over as text for JSON.parse: the page's engine reads a large array through JSON.parse
// faster, and with less memory, than as a script literal of the same size.
QString pageCall(const QString &function, const QString &json);

} // namespace corvanta
