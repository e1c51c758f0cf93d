/*
 * Checks that a catalogued copy is really the file found on disk, and deletes it only after that.
 * A row becomes a StoredCopy, verifiedCopyPlace settles disk and folder, verifiedCopyPath adds the
 * content test, and removeVerifiedCopy unlinks the resolved path. One DiskCheck passes through all
 * steps of a flow and remembers its disk answers. The remover is shared by the whole process.
 */
#include "safety/verified_copy.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "catalogue/query.h"
#include "catalogue/row_records.h"
#include "core/log_service.h"
#include "volumes/content_fingerprint.h"
#include "volumes/volume_disk_check.h"

namespace corvanta {
namespace {

// Starts as an empty std::function, which tests false and makes the callers fall back to
// unlinkFile.
FileRemover &remover()
{
    static FileRemover current;
    return current;
}

std::optional<QString> unlinkFile(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return std::nullopt;
    // errno must be read straight after the failed call, before another one can overwrite it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool existsAt(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; isSymLink() still counts that as
    // something at the path.
    return info.exists() || info.isSymLink();
}

// Both paths must be canonical already. An empty one, which is what canonicalFilePath gives for a
// missing file, is refused.
bool isInside(const QString &realPath, const QString &realFolder)
{
    if (realPath.isEmpty() || realFolder.isEmpty())
        return false;
    // The closing slash keeps siblings apart: "/mnt/a/" does not cover "/mnt/ab/x".
    const QString prefix = realFolder.endsWith(QLatin1Char('/')) ? realFolder : realFolder + QLatin1Char('/');
    return realPath.startsWith(prefix);
}

} // namespace

DiskCheck::DiskCheck(VolumeRootMap volumeRoots)
    : m_roots(std::move(volumeRoots))
{ }

// The answer is cached by volume id alone, negative ones included. A disk plugged in or pulled out
// later is noticed only by a new DiskCheck, so keep one per flow.
QCoro::Task<bool> DiskCheck::isMounted(qint64 volumeId, std::optional<QString> serialNumber)
{
    const auto seen = m_seen.constFind(volumeId);
    if (seen != m_seen.constEnd())
        co_return *seen;
    Volume volume;
    volume.id = volumeId;
    volume.serialNumber = serialNumber;
    const bool mounted = co_await isVolumeDiskMounted(m_roots, volume);
    m_seen.insert(volumeId, mounted);
    co_return mounted;
}

// The verdict starts as NoFile, so each early return that sets no check reports that. The order
// matters: the disk is settled before the folder, as a matching path on another disk proves
// nothing.
QCoro::Task<CopyVerdict> verifiedCopyPlace(StoredCopy copy, DiskCheck &disks)
{
    CopyVerdict verdict;
    QString folder;
    if (copy.volumeId) {
        verdict.path = absoluteCopyPath(copy.path, copy.scanFrom, copy.rootPath, copy.volumeId, disks.volumeRoots());
        if (verdict.path.isEmpty())
            co_return verdict;
        // No mount root is known for the volume, yet the path may still name something; only then
        // is NotConnected reported.
        if (!disks.volumeRoots().contains(*copy.volumeId)) {
            verdict.check = existsAt(verdict.path) ? CopyCheck::NotConnected : CopyCheck::NoFile;
            co_return verdict;
        }
        const bool sameDisk = co_await disks.isMounted(*copy.volumeId, copy.serialNumber);
        if (!sameDisk) {
            verdict.check = existsAt(verdict.path) ? CopyCheck::OtherDisk : CopyCheck::NoFile;
            co_return verdict;
        }
        // Without a mounted path the folder stays empty, and isInside then refuses the copy.
        folder
            = mountedPath(disks.volumeRoots(), *copy.volumeId, copy.scanFrom.value_or(QString())).value_or(QString());
    } else {
        // Received from the phone outside every volume: kept by its absolute path.
        if (!copy.path.startsWith(QLatin1Char('/')))
            co_return verdict;
        verdict.path = copy.path;
        folder = homeDirectory();
    }
    // Set before the existence test so that NoFile with diskVerified true means the right disk was
    // looked at and the file is gone, while false means the disk was not confirmed.
    verdict.diskVerified = true;
    if (!existsAt(verdict.path))
        co_return verdict;
    // Resolving links and ".." first means a link in the scan folder that points elsewhere ends as
    // OutsideFolder.
    const QString realPath = QFileInfo(verdict.path).canonicalFilePath();
    if (!isInside(realPath, QFileInfo(folder).canonicalFilePath())) {
        verdict.check = CopyCheck::OutsideFolder;
        co_return verdict;
    }
    verdict.realPath = realPath;
    verdict.check = CopyCheck::Verified;
    co_return verdict;
}

QCoro::Task<CopyVerdict> verifiedCopyPath(StoredCopy copy, DiskCheck &disks)
{
    // Kept aside because the copy is moved into the next call.
    const QString hash = copy.hash;
    CopyVerdict verdict = co_await verifiedCopyPlace(std::move(copy), disks);
    if (verdict.check != CopyCheck::Verified)
        co_return verdict;
    bool same = false;
    // Directories and other special files are not hashed. A failed fingerprint and an empty stored
    // hash both count as different content, so doubt keeps the file.
    if (QFileInfo(verdict.realPath).isFile()) {
        try {
            const QString found = co_await contentFingerprint(verdict.realPath);
            same = !hash.isEmpty() && found == hash;
        } catch (const FingerprintError &) {
            same = false;
        }
    }
    if (!same)
        verdict.check = CopyCheck::OtherContent;
    co_return verdict;
}

// Verified and NoFile give an empty text: removeVerifiedCopy returns early for NoFile and takes
// the remover's error text for a verified copy.
QString copyRefusalReason(CopyCheck check)
{
    switch (check) {
    case CopyCheck::NotConnected:
        return QStringLiteral("non collegato");
    case CopyCheck::OtherDisk:
        return QStringLiteral("disco diverso");
    case CopyCheck::OutsideFolder:
        return QStringLiteral("fuori cartella");
    case CopyCheck::OtherContent:
        return QStringLiteral("contenuto diverso");
    case CopyCheck::Verified:
    case CopyCheck::NoFile:
        break;
    }
    return {};
}

QCoro::Task<RemoveResult> removeVerifiedCopy(StoredCopy copy, DiskCheck &disks)
{
    const CopyVerdict verdict = co_await verifiedCopyPath(std::move(copy), disks);
    RemoveResult result;
    result.diskVerified = verdict.diskVerified;
    if (verdict.check == CopyCheck::NoFile)
        co_return result;
    // Kept is the answer from here on unless the remover reports no error.
    result.outcome = RemoveOutcome::Kept;
    QString reason = copyRefusalReason(verdict.check);
    if (verdict.check == CopyCheck::Verified) {
        // The real path is removed, not the catalogue path, so the file deleted is the one that
        // was fingerprinted.
        const std::optional<QString> error = remover() ? remover()(verdict.realPath) : unlinkFile(verdict.realPath);
        if (!error) {
            result.outcome = RemoveOutcome::Removed;
            co_return result;
        }
        reason = *error;
    }
    log(QStringLiteral("[DELETE] non eliminato (") + reason + QStringLiteral("): ") + verdict.path);
    co_return result;
}

void setFileRemover(FileRemover replacement)
{
    remover() = std::move(replacement);
}

// Runs no disk, folder or content test; the caller must have settled that the path may go.
std::optional<QString> removeFileForGood(const QString &path)
{
    return remover() ? remover()(path) : unlinkFile(path);
}

StoredCopy storedCopyOf(const QString &hash, const ResultRow &row)
{
    StoredCopy copy;
    copy.hash = hash;
    copy.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    // An empty volume id later selects the HOME branch of verifiedCopyPlace.
    copy.volumeId = readOptionalColumn<qint64>(row, u"volume_id");
    copy.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
    copy.rootPath = readOptionalColumn<QString>(row, u"root_path");
    copy.serialNumber = readOptionalColumn<QString>(row, u"serial_number");
    return copy;
}

} // namespace corvanta
