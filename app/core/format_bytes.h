#pragma once

#include <QString>
#include <QtGlobal>

namespace corvanta {

// A byte count as decimal-unit text ("1.3 GB", "12 MB", "0 KB"). Units step by
// 1000; halves of the exact quotient go up; the separator is always a point.
QString formatBytes(qint64 bytes);

// The value rounded to the given decimals, an exact half away from zero, judged on
// the exact binary value of the double; written with a point and no grouping.
QString formatDecimalHalfUp(double value, int decimals);

} // namespace corvanta
