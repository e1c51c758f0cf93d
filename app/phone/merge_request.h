#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta {

// One element of a merge request's "files".
struct PhoneIndexEntry {
    QString id;
    QString name;
    std::optional<qint64> size;
    std::optional<qint64> createdAt;
    std::optional<double> lat;
    std::optional<double> lng;
    // "media_type" as sent: an integer code, or a kind name; both absent: none sent.
    std::optional<qint64> mediaCode;
    std::optional<QString> mediaName;
    QString path;
    QString folder;
    QString description;
    bool icloud = false;
};

struct PhoneTagEntry {
    QString fileId;
    QString tag;
};

// A decoded "/merge" body with the defaults of absent keys.
struct MergeRequest {
    QString deviceId;
    std::vector<PhoneIndexEntry> files;
    std::vector<PhoneTagEntry> tags;
    bool isLast = true;
    std::optional<qint64> lastSyncTs;
    QStringList deletedIds;
    bool supportsDeviceCopies = false;
    QStringList deletedEverywhereIds;
    QStringList phoneCopyRemovedIds;
    // Disk serial -> epoch ms; a later key of the same serial replaces an earlier one.
    std::vector<std::pair<QString, qint64>> otgLastSeen;
    // "files" entries left out because their "id" is no fingerprint.
    int invalidIds = 0;
};

// 20 lower-case hexadecimal characters: the only ids that may name catalogue files
// and cache files.
bool isContentFingerprint(const QString &id);

// Reads a body strictly: null counts as absent, every other value must have the
// key's type (a real is no integer, "3" no number). Throws std::runtime_error.
MergeRequest readMergeRequest(const nlohmann::json &body);

// The body's text decoded and read as readMergeRequest reads the decoded object, with
// the same errors ("request body is not JSON", "... not a JSON object", then its own),
// but without the whole document in memory: each element of "files" and "tags" becomes
// its entry as soon as the parser has it, and only the small keys stay as a document.
MergeRequest decodeMergeRequest(const char *begin, const char *end);

} // namespace corvanta
