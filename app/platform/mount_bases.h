#pragma once

#include <QString>
#include <QStringList>

namespace corvanta::platform {

// Name of the environment variable that replaces the machine's mount bases with one
// fixture folder (tests). It must lie under an accepted path start.
inline constexpr const char *kMountBaseVariable = "CORVANTA_MOUNT_BASE";

// The folders under which removable disks are mounted, each ending with "/":
// /media/<user>/, /run/media/<user>/ and /mnt/, or only the fixture folder when the
// environment variable above is set.
QStringList mountBases();

// The starts of a path that the program accepts as absolute paths of this computer.
QStringList acceptedPathStarts();

} // namespace corvanta::platform
