/*
 * Tests whether a copy the catalogue records really lies at its place on this computer and still
 * carries its fingerprint, without changing the disk. placeOf first turns the stored row into an
 * absolute path and the real folder that must hold it, or into nothing when the right disk is not
 * mounted. probeCopy then judges that place with blocking file calls, which probeCopyOnWorker runs
 * on another thread. CopyPlaces keeps the folders it resolved, so one object is meant for one run.
 */
#include "safety/copy_proof.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "volumes/content_fingerprint.h"
#include "volumes/whole_digest.h"

namespace corvanta {
namespace {

// A plain text comparison, so both arguments must already be canonical. The closing slash keeps
// /mnt/ab from counting as inside /mnt/a, while a folder that already ends in one, such as /, gets
// no second slash that nothing would match.
bool isInsideOrAt(const QString &realPath, const QString &realFolder)
{
    // An empty text is a path that did not resolve; without this line two unresolved paths would
    // compare equal and pass.
    if (realPath.isEmpty() || realFolder.isEmpty())
        return false;
    if (realPath == realFolder)
        return true;
    const QString prefix = realFolder.endsWith(QLatin1Char('/')) ? realFolder : realFolder + QLatin1Char('/');
    return realPath.startsWith(prefix);
}

// The real path of the nearest folder above `path` that exists.
QString nearestExistingFolder(const QString &path)
{
    QString current = QFileInfo(path).absolutePath();
    for (;;) {
        const QFileInfo info(current);
        // A plain file standing where a folder is expected gives an empty text, which makes
        // probeCopy answer Outside rather than Missing.
        if (info.exists())
            return info.isDir() ? info.canonicalFilePath() : QString();
        const QString parent = info.absolutePath();
        if (parent == current)
            return {};
        current = parent;
    }
}

} // namespace

bool isComputerCopy(const std::optional<qint64> &volumeId, const QString &deviceId)
{
    return volumeId.has_value() || deviceId == QLatin1String(kLocalCopyOwner);
}

CopyPlaces::CopyPlaces(VolumeRootMap volumeRoots)
    : m_disks(std::move(volumeRoots))
{ }

QCoro::Task<std::optional<CopyPlace>> CopyPlaces::placeOf(StoredCopy copy)
{
    CopyPlace place;
    if (copy.volumeId) {
        const qint64 volumeId = *copy.volumeId;
        if (!m_disks.volumeRoots().contains(volumeId))
            co_return std::nullopt;
        place.path = absoluteCopyPath(copy.path, copy.scanFrom, copy.rootPath, copy.volumeId, m_disks.volumeRoots());
        if (!place.path.startsWith(QLatin1Char('/')))
            co_return std::nullopt;
        const bool sameDisk = co_await m_disks.isMounted(volumeId, copy.serialNumber);
        if (!sameDisk)
            co_return std::nullopt;
        auto folder = m_realFolders.constFind(volumeId);
        if (folder == m_realFolders.constEnd()) {
            const QString mounted
                = mountedPath(m_disks.volumeRoots(), volumeId, copy.scanFrom.value_or(QString())).value_or(QString());
            // A folder that does not resolve is kept as an empty text too, so later copies of the
            // volume are refused below without another lookup.
            folder = m_realFolders.insert(
                volumeId, mounted.isEmpty() ? QString() : QFileInfo(mounted).canonicalFilePath());
        }
        place.realFolder = *folder;
    } else {
        if (!copy.path.startsWith(QLatin1Char('/')))
            co_return std::nullopt;
        place.path = copy.path;
        if (!m_realHome)
            m_realHome = QFileInfo(homeDirectory()).canonicalFilePath();
        place.realFolder = *m_realHome;
    }
    if (place.realFolder.isEmpty())
        co_return std::nullopt;
    co_return place;
}

CopyProbe probeCopy(const CopyPlace &place, const QString &hash, bool whole)
{
    CopyProbe probe;
    const QByteArray encoded = QFile::encodeName(place.path);
    // lstat looks at the link itself: a dangling link gets past this test, resolves to an empty
    // real path and ends as Outside, not Missing.
    struct stat facts { };
    if (::lstat(encoded.constData(), &facts) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            probe.state = isInsideOrAt(nearestExistingFolder(place.path), place.realFolder) ? ProbeState::Missing
                                                                                            : ProbeState::Outside;
            return probe;
        }
        // The state stays Neither: an error such as a denied permission does not tell whether the
        // file exists.
        probe.error = QString::fromLocal8Bit(std::strerror(error));
        return probe;
    }
    const QString realPath = QFileInfo(place.path).canonicalFilePath();
    if (!isInsideOrAt(realPath, place.realFolder) || realPath == place.realFolder) {
        probe.state = ProbeState::Outside;
        return probe;
    }
    // Links are followed only once their target proved to be inside.
    if (::stat(QFile::encodeName(realPath).constData(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        probe.error = QStringLiteral("non è un file regolare");
        return probe;
    }
    probe.realPath = realPath;
    if (whole) {
        const WholeFileRead read = readWholeFile(realPath);
        // A file that changed mid-read gives a fingerprint and digest that may match no content it
        // ever had, so both are dropped.
        if (!read.ok || read.changed) {
            probe.state = ProbeState::Neither;
            probe.error = read.ok ? QStringLiteral("file modificato durante la lettura") : read.error;
            return probe;
        }
        probe.state = read.fingerprint == hash ? ProbeState::Good : ProbeState::Other;
        if (probe.state == ProbeState::Other)
            probe.found = read.fingerprint;
        probe.digest = read.digest;
        probe.size = read.size;
        probe.mtimeMs = read.mtimeMs;
        return probe;
    }
    try {
        const QString found = fileFingerprintSync(realPath);
        probe.state = found == hash ? ProbeState::Good : ProbeState::Other;
        if (probe.state == ProbeState::Other)
            probe.found = found;
    } catch (const FingerprintError &error) {
        probe.state = ProbeState::Neither;
        probe.error = QString::fromUtf8(error.what());
    }
    return probe;
}

QCoro::Task<CopyProbe> probeCopyOnWorker(CopyPlace place, QString hash, bool whole)
{
    QFuture<CopyProbe> future = QtConcurrent::run([place, hash, whole] { return probeCopy(place, hash, whole); });
    const CopyProbe probe = co_await std::move(future);
    co_return probe;
}

bool nothingAt(const QString &path)
{
    struct stat facts { };
    // Any other failure, such as a denied permission, answers false: a path that cannot be
    // examined does not count as empty.
    return ::lstat(QFile::encodeName(path).constData(), &facts) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

} // namespace corvanta
