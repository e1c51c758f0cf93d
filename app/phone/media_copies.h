#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"
#include "core/path_service.h"
#include "core/uri_component.h"
#include "volumes/safe_write.h"

namespace corvanta {

class CatalogueDatabase;
class PhoneMediaHost;

// The media routes' seams; an empty member uses the real one.
struct MediaRouteSeams {
    // Is a regular file at the path? Runs on the existence pool, never on the loop.
    std::function<bool(const QString &path)> fileProbe;
    // Opens a file to serve; null when it cannot be opened.
    std::function<std::shared_ptr<QIODevice>(const QString &path)> openFile;
    // Writes the bytes of a made thumbnail (the safe write's writer).
    SafeWriteWriter cacheWriter;
};

// How long one existence test may take before the file counts as missing.
inline constexpr qint64 kExistenceLimitMs = 4'000;

// A regular file stands at the absolute path: a folder, FIFO or device counts as
// missing, since reading one would hang or fail.
bool isRegularFileAt(const QString &path);

// A file the media routes may hand out: the real path of a regular file (every link
// followed) inside the real folder its copy belongs to, and not inside `excluded` (the
// program's own support folder, which holds its private key); with its identity, so
// the file opened later is this very one.
struct ServableFile {
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
};
std::optional<ServableFile> servableFileAt(const QString &path, const QString &folder, const QString &excluded);

// The folder a copy may be served from, and the one inside it that is never served.
struct CopyFolder {
    QString folder;
    QString excluded;
};

// The existence test on a small pool of its own (a hung mount never holds the other
// workers), false once the limit passes.
QCoro::Task<bool> fileExistsWithin(const MediaRouteSeams &seams, QString path, qint64 limitMs = kExistenceLimitMs);
// The existence test, then whether the file may be served from the folder; none once
// the limit passes.
QCoro::Task<std::optional<ServableFile>> servableWithin(
    const MediaRouteSeams &seams, QString path, CopyFolder folder, qint64 limitMs = kExistenceLimitMs);

// Opens the file found servable; null when it cannot be opened or is no longer the
// file that was looked at.
std::shared_ptr<QIODevice> openServedFile(const MediaRouteSeams &seams, const ServableFile &file);

// The part after the last ".", lower-cased (the whole path when it holds none).
QString mediaExtension(const QString &path);
// "/download"'s content type by the extension of the path.
QByteArray downloadContentType(const QString &path);

// One usable copy of a file as the media routes select it.
struct MediaCopyRow {
    QString path;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<QString> label;
    std::optional<QString> name; // "/download" only
    SqlValue mediaType; // "/thumbnail" only
    QString deviceId;
};

// Where a copy may be served from: a volume copy from its volume's scan folder on the
// disk mounted now, a "pc_local" copy from the home folder. None for any other copy
// (a phone's, the cloud library's, a volume not mounted): its stored path names a
// place on another device, or on a disk that is not there.
std::optional<CopyFolder> servingFolderOf(const MediaCopyRow &row, const QString &resolved, const VolumeRootMap &roots);

enum class CopyOrder {
    Image, // copies on volumes with a root path first
    Download, // copies stored below the home folder first
    Thumbnail, // copies without a volume and on non-backup volumes first, then volumes with a root path
};
// The file's live copies that belong to this computer: on a volume, or "pc_local".
QCoro::Task<std::vector<MediaCopyRow>> selectUsableCopies(
    std::shared_ptr<CatalogueDatabase> database, QString fingerprint, CopyOrder order);

// The first reachable copy, or the label of the first unreachable copy on a volume.
struct ReachableCopy {
    std::optional<MediaCopyRow> row;
    QString resolvedPath;
    std::optional<ServableFile> file;
    std::optional<QString> label;
};

// The copy finder of "/image", "/download" and "/thumbnail": each row resolved, and
// tested in order when it may be served at all (else: unreachable). `onUnreachable`
// is told every path that did not answer.
QCoro::Task<ReachableCopy> findReachableMediaCopy(const MediaRouteSeams &seams, const PhoneMediaHost &media,
    VolumeRootMap roots, std::vector<MediaCopyRow> rows, std::function<void(const QString &)> onUnreachable);
// One row the same way; none when it cannot be served now.
QCoro::Task<std::optional<ServableFile>> servableCopy(const MediaRouteSeams &seams, const PhoneMediaHost &media,
    const VolumeRootMap &roots, const MediaCopyRow &row);

} // namespace corvanta
