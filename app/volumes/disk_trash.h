#pragma once

#include <QString>

namespace corvanta {

// Moves a file into the Trash of the disk it lies on (a disk's own Trash folder at its
// top, or the home Trash on the home's disk), never copying it across disks. Blocking,
// safe on a worker. True when nothing is left at the path.
bool moveToTrashOnItsDisk(const QString &path);

} // namespace corvanta
