#pragma once

#include <QString>

namespace corvanta {

// Long folder and file names in the status lines: at most 70 UTF-16 units, the
// first 41, "…" and the last 28 when longer.
QString ellipsizeMiddle(const QString &text);

} // namespace corvanta
