#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// A folder's place on the backup disk when it has no override: the last non-empty
// segment of its path split at "/" and "\", or the path itself without one.
QString defaultMirrorDestination(const QString &folder);

// The destination of a chosen folder relative to the backup root (which ends in "/"):
// the rest of the path, or none when the folder does not lie below the root.
std::optional<QString> mirrorDestinationUnder(const QString &backupRoot, const QString &chosen);

} // namespace corvanta
