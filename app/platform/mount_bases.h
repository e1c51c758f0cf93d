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

// The starts of a path that the program accepts as absolute paths of this computer;
// stored copy paths and phone paths ("/DCIM/…", "/sdcard/…") start otherwise.
QStringList knownSystemPathStarts();

// True for an absolute path of this computer that may hold the user's files: the home
// folder wherever it lies, every mount base and any other absolute folder, except the
// kernel's pseudo file systems (/proc, /sys, /dev) and /run outside /run/media/.
bool isAcceptedAbsolutePath(const QString &path);

} // namespace corvanta::platform
