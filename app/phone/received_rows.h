#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/copy_digests.h"
#include "core/path_service.h"

namespace corvanta {

class SqlExecutor;

// What a received phone file is, as its description gives it.
struct ReceivedFileFacts {
    QString id; // the phone's fingerprint; becomes files.hash
    QString name;
    qint64 size = 0;
    QString kind; // "photo", "video", ...
    QString folder; // the phone's folder or album
    QString owner; // the request's device id, or "ICLOUD"
    qint64 createdAt = 0; // as the phone sent it (epoch ms; 0: none)
    std::optional<double> lat;
    std::optional<double> lng;
};

// The volume whose mounted scan folder holds a path (the longest such folder of a
// volume that is not ignored), with the path relative to that folder.
struct VolumeForPath {
    qint64 volumeId = 0;
    QString relativePath;
};
QCoro::Task<std::optional<VolumeForPath>> volumeIdForPath(
    const SqlExecutor &catalogue, VolumeRootMap roots, QString path);

// The same-name-and-size test and the on-disk test together: the rows of that name and
// size with a live copy, and whether one of those copies is this very file (`id`) on
// a disk that is really its volume's.
struct NamesakeCheck {
    bool existing = false; // some row of that name and size has a live copy
    std::optional<qint64> onDiskFileId; // the row whose copy holds these bytes
    QList<qint64> goneCopyIds; // live copies on verified disks whose file is gone
};
QCoro::Task<NamesakeCheck> checkNamesakes(
    const SqlExecutor &catalogue, VolumeRootMap roots, QString id, QString name, qint64 size);

// Gives the phone's fingerprint to the row found on disk; answers the row that now
// carries it (another row may already have held it).
QCoro::Task<qint64> adoptPhoneHash(const SqlExecutor &catalogue, QString id, QString name, qint64 fileId);

// The phone's own copy of a file (status 1, uploaded now).
QCoro::Task<> writePhoneCopy(const SqlExecutor &catalogue, qint64 fileId, QString owner, QString phonePath);
// `folder` + "/" + `name` as stored for the phone's copy.
QString phoneCopyPath(const ReceivedFileFacts &facts);

// The phone's position for rows of that name and size that have none.
QCoro::Task<> updateNamesakePosition(const SqlExecutor &catalogue, ReceivedFileFacts facts);

// Where the position update of a received file goes: a whole file's before its `files`
// row, a chunked file's after it.
enum class PositionUpdate {
    BeforeInsert,
    AfterInsert
};

// The rows of a file now lying at `path`: `files`, its position, the computer's copy
// and the phone's copy, in one transaction, so a sweep never sees a part of them. The
// computer's copy takes `digest` unless the file's copies already carry another one.
QCoro::Task<> recordReceivedFile(const SqlExecutor &catalogue, VolumeRootMap roots, ReceivedFileFacts facts,
    QString path, PositionUpdate position, std::optional<CopyDigest> digest = std::nullopt);

} // namespace corvanta
