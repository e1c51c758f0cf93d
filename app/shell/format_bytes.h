#pragma once

#include <QString>

namespace corvanta {

// Decimal units: "1.5 TB" from 10^12, "2.3 GB" from 10^9, "17 MB" from 10^6, "3 KB"
// above 0, else "0 KB".
QString formatBytes(qint64 bytes);

} // namespace corvanta
