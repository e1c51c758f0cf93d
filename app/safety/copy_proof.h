#pragma once

#include <QHash>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "safety/verified_copy.h"

namespace corvanta {

// Owner of the copies a computer keeps outside every volume.
inline constexpr char kLocalCopyOwner[] = "pc_local";

// A copy the computer can test: on a volume, or a "pc_local" copy kept by its absolute
// path. Phone and cloud copies never are, whatever their path says.
bool isComputerCopy(const std::optional<qint64> &volumeId, const QString &deviceId);

// Where a computer copy would be tested: its absolute path and the real path of the
// folder it must lie in. None when its disk is absent, another disk answers at the
// volume's root, or the stored path resolves to nothing.
struct CopyPlace {
    QString path;
    QString realFolder;
};

// The disk test (once per volume and run, through `disks`) and the folder the place
// test measures against (the volume's mounted scan folder, HOME for "pc_local").
class CopyPlaces final {
public:
    explicit CopyPlaces(VolumeRootMap volumeRoots);
    const VolumeRootMap &volumeRoots() const { return m_disks.volumeRoots(); }
    QCoro::Task<std::optional<CopyPlace>> placeOf(StoredCopy copy);

private:
    DiskCheck m_disks;
    QHash<qint64, QString> m_realFolders;
    std::optional<QString> m_realHome;
};

enum class ProbeState {
    Outside, // not at its place: another folder, or a link out of it
    Missing, // ENOENT or ENOTDIR, below a folder that is at its place
    Good, // a regular file carrying the fingerprint
    Other, // a regular file with another fingerprint
    Neither, // unreadable, or not a regular file (never read: a FIFO would block)
};

struct CopyProbe {
    ProbeState state = ProbeState::Neither;
    QString realPath; // for Good and Other
    QString found; // the fingerprint read, for Other
    QString error; // for Neither
    // With a whole read, for Good: the whole digest, the size and the modification time.
    QString digest;
    qint64 size = 0;
    qint64 mtimeMs = 0;
};

// Blocking (a worker's job): the place test on the real path (of the nearest existing
// folder when the file is missing), then the type, then the path-form fingerprint; with
// `whole`, every byte is read once for the fingerprint and the whole digest together (a
// file changing while read is Neither).
CopyProbe probeCopy(const CopyPlace &place, const QString &hash, bool whole = false);
// The same on a short-lived worker.
QCoro::Task<CopyProbe> probeCopyOnWorker(CopyPlace place, QString hash, bool whole = false);

// Nothing stands at the path any more (not even a dangling link).
bool nothingAt(const QString &path);

} // namespace corvanta
