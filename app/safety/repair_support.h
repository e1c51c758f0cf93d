#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/copy_digests.h"
#include "catalogue/row_records.h"
#include "volumes/safe_write.h"

namespace corvanta {

class BackupHost;
class DiskAnchor;
class SqlExecutor;

// The stored-path rule of copies written by the repairs, as the backup engine stores
// them: relative to the volume's scan folder, the absolute path when it has none.
QString storedCopyPath(const QString &absolute, const std::optional<QString> &scanFrom);

// Lexically inside or equal, "." and ".." worked out on the text.
bool isAtOrBelowFolder(const QString &path, const QString &folder);

// A copy row on a volume: its name, volume, status and (0 or 1) presence.
QCoro::Task<> recordBackupCopy(
    const SqlExecutor &catalogue, qint64 fileId, qint64 volumeId, bool onBackupVolume, QString storedPath);

// The digest of the copy row (file, volume as owner, stored path), when the row exists.
QCoro::Task<> recordDigestOfCopy(
    const SqlExecutor &catalogue, qint64 fileId, qint64 volumeId, QString storedPath, CopyDigest digest);

// The volumes row of an id, none when it is gone.
QCoro::Task<std::optional<Volume>> readVolumeRow(const SqlExecutor &catalogue, qint64 volumeId);

// The disk test of a run: whether the disk at each volume's root is that volume's,
// asked once per run and volume (a swapped disk keeps its stale root until a tick).
class RunDiskTests {
public:
    explicit RunDiskTests(BackupHost &host)
        : m_host(host)
    { }
    QCoro::Task<bool> passes(Volume volume);

private:
    BackupHost &m_host;
    QHash<qint64, bool> m_answers;
};

// The map gives way to a dialog while this lives; shown again only while `context`
// (the parts' lifetime) still exists.
class MapHiddenWhile {
public:
    MapHiddenWhile(BackupHost &host, QObject *context);
    ~MapHiddenWhile();
    Q_DISABLE_COPY_MOVE(MapHiddenWhile)

private:
    BackupHost &m_host;
    QPointer<QObject> m_context;
};

// Every regular file below a folder by its name: links are not followed, other devices
// not entered, unreadable folders passed over; paths in walk order. Blocking.
QHash<QString, QStringList> indexNamesBelow(const QString &folder);

// A file put onto a backup disk, proven there.
struct ProvenCopy {
    std::optional<QString> path; // where its bytes now lie, whole
    QString error; // why not, otherwise
    bool disconnected = false; // the disk is no longer the pinned one
    QString digest; // the whole digest of those bytes
    qint64 size = 0;
    std::optional<qint64> mtimeMs;
    bool copied = false; // written now (else found there already)
};

// On a worker: the file at `destination` (or beside it under its namesake when other
// bytes hold the name), found there whole or copied there from `source` through the
// pinned disk, flushed and read back from the disk itself. With `expectedDigest`, only
// those bytes count. A source changing while read is tried once more.
ProvenCopy copyProvenOnto(const QString &source, const QString &destination, const QString &folder,
    const QString &hash, std::optional<QString> expectedDigest, const DiskAnchor &anchor,
    const std::atomic<bool> *stop, const SafeWriteWriter &writer);

// Whether a name is a camera's counter name ("IMG_000123.JPG"): such names repeat
// across cameras and card resets.
bool isCameraName(const QString &name);

} // namespace corvanta
