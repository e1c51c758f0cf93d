#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"

namespace corvanta {

class BackupHost;
class SqlExecutor;

// The stored-path rule of copies written by the repairs, as the backup engine stores
// them: relative to the volume's scan folder, the absolute path when it has none.
QString storedCopyPath(const QString &absolute, const std::optional<QString> &scanFrom);

// Lexically inside or equal, "." and ".." worked out on the text.
bool isAtOrBelowFolder(const QString &path, const QString &folder);

// A copy row on a volume: its name, volume, status and (0 or 1) presence.
QCoro::Task<> recordBackupCopy(
    const SqlExecutor &catalogue, qint64 fileId, qint64 volumeId, bool onBackupVolume, QString storedPath);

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

// Whether a name is a camera's counter name ("IMG_000123.JPG"): such names repeat
// across cameras and card resets.
bool isCameraName(const QString &name);

} // namespace corvanta
