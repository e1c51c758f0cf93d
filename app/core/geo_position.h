#pragma once

#include <cmath>

namespace corvanta {

// A coordinate that names a place on the globe: finite, latitude within ±90 and
// longitude within ±180. Anything else from outside (a file's tag, a service's answer,
// a page's message) counts as no position.
inline bool isLatitude(double value)
{
    return std::isfinite(value) && value >= -90.0 && value <= 90.0;
}

inline bool isLongitude(double value)
{
    return std::isfinite(value) && value >= -180.0 && value <= 180.0;
}

} // namespace corvanta
