#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

class AppChannel;

// True for a path inside a Photos library package: ".photoslibrary" (any case)
// followed by a separator or the end of the path.
bool isInPhotosLibrary(const QString &path);

// Asks the host to move the file into the user's Trash. A Photos-library file is
// refused and logged without asking; every failure of the host reads as false.
// Never deletes anything itself.
QCoro::Task<bool> moveToSystemTrash(AppChannel *channel, QString path);

} // namespace corvanta
