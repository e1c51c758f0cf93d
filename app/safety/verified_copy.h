#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"
#include "core/path_service.h"

namespace corvanta {

// One stored copy on the computer: a copy on a volume, or a "pc_local" copy kept by
// its absolute path without a volume.
struct StoredCopy {
    QString hash;
    QString path;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<QString> serialNumber;
};

// A copy read from a row with the columns path, volume_id, scan_from, root_path and
// serial_number (each may be NULL; a NULL path is "").
StoredCopy storedCopyOf(const QString &hash, const ResultRow &row);

enum class CopyCheck {
    Verified, // the place (and, for the full test, the content) is this copy's
    NoFile, // nothing at the resolved path
    NotConnected, // the volume is not mounted
    OtherDisk, // another disk answers at the volume's mount root
    OutsideFolder, // the real path leaves the volume's scan folder (or HOME)
    OtherContent, // not a regular file, or other bytes than the fingerprint's
};

struct CopyVerdict {
    CopyCheck check = CopyCheck::NoFile;
    QString path; // as resolved from the catalogue; empty when it resolves to nothing
    QString realPath; // set once the place is verified
    bool diskVerified = false; // the disk test passed (a copy without volume needs none)
};

// The disk test of one flow: each volume's disk is looked at once, however many
// copies of it the flow handles.
class DiskCheck final {
public:
    explicit DiskCheck(VolumeRootMap volumeRoots);
    const VolumeRootMap &volumeRoots() const { return m_roots; }
    QCoro::Task<bool> isMounted(qint64 volumeId, std::optional<QString> serialNumber);

private:
    VolumeRootMap m_roots;
    QHash<qint64, bool> m_seen;
};

// The place half: the disk is the volume's, and the file's real path lies inside the
// real path of the volume's mounted scan folder (HOME for a copy without volume).
// Used alone by checks that read a copy without removing it.
QCoro::Task<CopyVerdict> verifiedCopyPlace(StoredCopy copy, DiskCheck &disks);
// The place half, then a regular file whose path-form fingerprint is the copy's hash.
QCoro::Task<CopyVerdict> verifiedCopyPath(StoredCopy copy, DiskCheck &disks);

// "non collegato", "disco diverso", ... for the refusals that keep a file.
QString copyRefusalReason(CopyCheck check);

enum class RemoveOutcome {
    Removed,
    NoFile,
    Kept
};
struct RemoveResult {
    RemoveOutcome outcome = RemoveOutcome::NoFile;
    bool diskVerified = false;
};

// Removes the copy's file permanently (never to the Trash) only when verifiedCopyPath
// holds; every refusal or failed removal is logged "[DELETE] non eliminato (...)".
QCoro::Task<RemoveResult> removeVerifiedCopy(StoredCopy copy, DiskCheck &disks);

// Deletes one file; answers the system's error text, or none on success.
using FileRemover = std::function<std::optional<QString>(const QString &path)>;
// Tests put a failing remover here; an empty one restores unlink.
void setFileRemover(FileRemover remover);
// Deletes one file through the remover in place (unlink by default).
std::optional<QString> removeFileForGood(const QString &path);

} // namespace corvanta
