#pragma once

#include <QString>
#include <QStringList>

namespace corvanta {

// Transfer leftovers untouched for this long are a transfer nobody resumes.
inline constexpr qint64 kOrphanTransferAgeMs = 2LL * 60 * 60 * 1000;

// Removes what received transfers left behind and was last modified before the cutoff
// (epoch ms): spools in the transfers folder, its chunk folders (aged by their newest
// chunk), and our hidden temporary files below the destination folders. Nothing else
// is touched and no link is followed. Blocking, for a worker; answers the log lines.
QStringList removeOrphanTransferFilesIn(
    const QString &transfersFolder, const QStringList &destinationRoots, qint64 cutoffMs);

} // namespace corvanta
