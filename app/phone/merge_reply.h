#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "phone/shared_bytes.h"

namespace corvanta {

class MergeHost;
class PhoneHost;
class PhonePart;
class ResultRow;

struct MergeReplyInput {
    QString device; // the asking phone
    qint64 deletedIds = 0;
    bool supportsDeviceCopies = false;
};

struct MergeReplyText {
    QList<SharedBytes> blocks; // the reply's JSON text, in order
    // The computer's time (epoch ms) taken just before the pending deletions were read.
    qint64 pendingListReadAt = 0;
};

// One copy as the reply lists it.
struct ReplyCopy {
    std::optional<qint64> volumeId;
    QString volumeLabel;
    QString serialNumber;
    QString path;
    std::optional<qint64> status;
    std::optional<QString> deviceId;
};

// The computer's catalogue for the phone, after the merge transaction committed.
QCoro::Task<MergeReplyText> buildMergeReply(PhoneHost &host, MergeHost &merge, PhonePart &part, MergeReplyInput input);

// A row of the files select (hash, name, lat, lng, media_type, created_at, size,
// description, path, folder, copies) and its listed copies as "PcFileEntry"; `safe`
// tells "ok" from "local".
nlohmann::ordered_json pcFileJson(const ResultRow &row, bool safe, nlohmann::ordered_json fileCopies);
bool isCopyForPhone(const ReplyCopy &copy, const MergeReplyInput &input);
// A volume copy in its volume form; any other copy in the device form, named by its
// stored device name, "iCloud Foto" for the cloud library, else its id.
nlohmann::ordered_json deviceCopyJson(const ReplyCopy &copy, const QHash<QString, QString> &deviceNames);

} // namespace corvanta
