#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "phone/merge_request.h"

namespace corvanta {

class ApiRouter;
class MergeHost;
class PhoneHost;
class PhonePart;
class SqlExecutor;
class SqliteConnection;

// A file whose computer copies lie outside the phone's album: moved after the
// merge transaction has committed.
struct AlbumMove {
    QString hash;
    PhoneIndexEntry entry;
};

struct PhoneIndexContext {
    QString device; // the verified phone
    qint64 now = 0; // epoch ms, one value for the whole request
    bool purgeMessagingApps = true;
};

// The merge transaction's body, run on the worker's connection inside one
// transaction; answers the album moves it found.
std::vector<AlbumMove> applyPhoneIndexOn(
    SqliteConnection &db, const MergeRequest &request, const PhoneIndexContext &context);
// The same as one bulk request on the catalogue worker.
QCoro::Task<std::vector<AlbumMove>> applyPhoneIndex(
    const SqlExecutor &catalogue, std::shared_ptr<const MergeRequest> request, PhoneIndexContext context);

// The phone's deletions everywhere: each verified computer copy to the Trash, the
// file out of the catalogue, a pending deletion for the disks not connected.
QCoro::Task<> deleteEverywhere(PhoneHost &host, MergeHost &merge, QStringList hashes, QString device);

// Moves one file's copy on each mounted volume into the phone's album folder.
// Never fails: errors are logged.
QCoro::Task<> moveCopyToPhoneAlbum(const SqlExecutor &catalogue, VolumeRootMap volumeRoots, AlbumMove move);

// Fills the router's "/merge" slot.
void installMergeRoute(ApiRouter &router, PhoneHost &host, PhonePart &part);

} // namespace corvanta
