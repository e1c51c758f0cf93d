#pragma once

#include <QString>
#include <QStringList>

namespace corvanta {

// The "--exclude=" patterns of a folder: the media extensions (unless it is copied whole),
// then the office lock files, each as written, upper-cased and lower-cased, once each.
QStringList mirrorExcludePatterns(bool raw);

// An absolute folder without "." or ".." segments: anything else could reach rsync as an
// option or a host, or lead outside the folder meant.
bool isMirrorableSource(const QString &folder);

// The folder's place on the backup disk: its override unless that climbs out with "..",
// else its own name.
QString mirrorDestination(const QString &backupDir, const QString &folder, const QString &override);

} // namespace corvanta
