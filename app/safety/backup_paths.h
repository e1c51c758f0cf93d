#pragma once

#include <QString>

#include "catalogue/sql_value.h"
#include "volumes/backup_folder.h"

namespace corvanta {

// True when the path lies strictly below the root once "." and ".." are worked out on
// the text alone: a stored path must never lead a write or a move out of the backup.
bool isBelowRoot(const QString &path, const QString &root);

// The kind folder of a media type: a code, or a kind's name from another catalogue.
QString backupKindFolder(const SqlValue &mediaType);

// Where a source file goes below the backup root: its place under HOME kept, else
// the kind folder and the catalogue name.
QString backupDestination(
    const QString &root, const QString &source, const QString &name, const SqlValue &mediaType, const QString &home);

// The case-folded key of a destination below the root ("/" separators, no leading "/").
QString backupRelativeKey(const QString &destination, const QString &root);

// Where a file goes when other bytes hold its destination: "<stem>_<first 8 of the
// fingerprint><extension>" in the same folder.
QString namesakePath(const QString &destination, const QString &fingerprint);

} // namespace corvanta
