#pragma once

#include <QString>

namespace corvanta {

class ResultRow;
struct MapPin;

// The photos and videos inside an area, newest first. Arguments: the home-folder LIKE
// pattern, then latMin, latMax, lngMin, lngMax.
QString areaPinsQuery();
MapPin mapAreaRowToPin(const ResultRow &row);

// The live copies of a fingerprint that have a path, backup disks first, then copies
// under the home folder. Arguments: the fingerprint, the home-folder LIKE pattern.
QString fileCopiesQuery();

} // namespace corvanta
