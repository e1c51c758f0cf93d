#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvanta {

// The cache folder: "thumbnails" in the support folder.
QString thumbnailCacheFolder();

// A fingerprint usable as a cache file name. Phones send their own ids, so an empty
// one, one holding "/", "\" or NUL, or one starting with "." (".." included) would
// reach outside the cache or hide there.
bool isCacheSafeFingerprint(const QString &fingerprint);

// "xx" below two characters, else the first two.
QString thumbnailSubfolderName(const QString &fingerprint);

// <folder>/<sub-folder>/<fingerprint>.jpg; none for an unsafe fingerprint.
std::optional<QString> thumbnailFileIn(const QString &cacheFolder, const QString &fingerprint);

// Writes a whole cache file or nothing (the safe write). A name taken meanwhile keeps
// the other writer's file and counts as written. Creates the folder with its parents.
// Blocking: it syncs the file.
bool writeCacheFile(const QString &path, const QByteArray &bytes);

// Temporary files of cache writes that a crash left behind, older than the age.
int removeStaleCacheTemporaries(const QString &cacheFolder, qint64 olderThanMs);

} // namespace corvanta
