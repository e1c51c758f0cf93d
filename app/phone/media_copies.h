#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"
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

// The existence test on a small pool of its own (a hung mount never holds the other
// workers), false once the limit passes.
QCoro::Task<bool> fileExistsWithin(const MediaRouteSeams &seams, QString path, qint64 limitMs = kExistenceLimitMs);

std::shared_ptr<QIODevice> openServedFile(const MediaRouteSeams &seams, const QString &path);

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
};

enum class CopyOrder {
    Image, // copies on volumes with a root path first
    Download, // copies stored below the home folder first
    Thumbnail, // phone and non-backup copies first, then volumes with a root path
};
QCoro::Task<std::vector<MediaCopyRow>> selectUsableCopies(
    std::shared_ptr<CatalogueDatabase> database, QString fingerprint, CopyOrder order);

// The first reachable copy, or the label of the first unreachable copy on a volume.
struct ReachableCopy {
    std::optional<MediaCopyRow> row;
    QString resolvedPath;
    std::optional<QString> label;
};

// The copy finder of "/image" and "/download": each row resolved, tested in order.
// `testable` says whether a resolved path may be tested at all (else: unreachable);
// `onUnreachable` is told every path that did not answer.
QCoro::Task<ReachableCopy> findReachableMediaCopy(const MediaRouteSeams &seams, const PhoneMediaHost &media,
    std::vector<MediaCopyRow> rows, std::function<bool(const QString &)> testable,
    std::function<void(const QString &)> onUnreachable);

} // namespace corvanta
