#pragma once

#include <QString>

#include "map/map_pin.h"

namespace corvanta {

class ResultRow;

// Every file with a copy that is not missing and that is not safe yet, newest first;
// no arguments.
const QString &unsafeFilesQuery();

// One row of that query as a list item: the stored path as it is (not made absolute),
// `copies` the distinct volumes, never safe.
MapPin pinFromUnsafeRow(const ResultRow &row);

// A position the map can show: a number, and not the 0, 0 of a file without one.
bool isPinnable(const MapPin &pin);

// "setPins([...]); fitPins();" for these pins, each marked unsafe.
QString unsafePinsScript(const QList<MapPin> &pins);

} // namespace corvanta
