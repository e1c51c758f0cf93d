#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

class MapPart;

// <support folder>/thumbnails/<first two characters, "xx" below two>/<fingerprint>.jpg;
// its sub-folder is made sure of once per run. A fingerprint that could leave the
// cache folder (a separator, NUL, a leading dot) is refused with an error.
QCoro::Task<QString> thumbnailPathFor(MapPart &map, QString fingerprint);

} // namespace corvanta
