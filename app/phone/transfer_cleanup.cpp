/*
 * Deletes stale transfer leftovers and collects the log lines for them. The first pass covers the
 * top level of the transfers folder: plain files go by their own age, folders are handed to
 * sweepChunkFolder. The second walks each destination root to its full depth and considers only
 * names that isSafeWriteTemporary accepts. Ages and types come from lstat, so a link is judged as
 * itself and not as its target.
 */
#include "phone/transfer_cleanup.h"

#include <QFile>

#include <filesystem>
#include <optional>
#include <unistd.h>

#include <sys/stat.h>

#include "volumes/safe_write.h"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

// An entry may vanish between listing and this call; callers skip it when there is no answer.
std::optional<struct stat> lstatOf(const fs::path &path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

qint64 modifiedMs(const struct stat &info)
{
    // Nanoseconds are cut to whole milliseconds: 5 s and 250,000,000 ns give 5250.
    return qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

QString text(const fs::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// A chunk folder's age is its newest chunk's; an empty one ages from its own time.
void sweepChunkFolder(const fs::path &folder, const struct stat &folderInfo, qint64 cutoffMs, QStringList &lines)
{
    qint64 newest = modifiedMs(folderInfo);
    std::vector<fs::path> chunks;
    std::error_code error;
    bool any = false;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::optional<struct stat> info = lstatOf(it->path());
        if (!info)
            continue;
        // The first chunk replaces the folder's own time instead of competing with it. With the
        // folder at 900 and chunks at 300 and 500 the age is 500, so a cutoff of 600 removes it.
        if (!any) {
            newest = modifiedMs(*info);
            any = true;
        }
        newest = std::max(newest, modifiedMs(*info));
        if (S_ISREG(info->st_mode))
            chunks.push_back(it->path());
    }
    // A listing that broke off may have missed a newer chunk, so nothing is deleted then. A time
    // equal to the cutoff also stays.
    if (error || newest >= cutoffMs)
        return;
    for (const fs::path &chunk : chunks)
        ::unlink(chunk.c_str());
    ::rmdir(folder.c_str());
    lines << QStringLiteral("CORVANTA: rimosso chunk orfano: ") + text(folder);
}

} // namespace

QStringList removeOrphanTransferFilesIn(
    const QString &transfersFolder, const QStringList &destinationRoots, qint64 cutoffMs)
{
    QStringList lines;
    std::error_code error;
    const fs::path transfers(QFile::encodeName(transfersFolder).toStdString());
    const std::optional<struct stat> transfersInfo = lstatOf(transfers);
    // Only our own folder: a link or another user's folder is left alone.
    if (transfersInfo && S_ISDIR(transfersInfo->st_mode) && transfersInfo->st_uid == ::geteuid()) {
        for (fs::directory_iterator it(transfers, error), end; !error && it != end; it.increment(error)) {
            const std::optional<struct stat> info = lstatOf(it->path());
            if (!info)
                continue;
            if (S_ISDIR(info->st_mode)) {
                sweepChunkFolder(it->path(), *info, cutoffMs, lines);
            } else if (S_ISREG(info->st_mode) && modifiedMs(*info) < cutoffMs) {
                if (::unlink(it->path().c_str()) == 0)
                    lines << QStringLiteral("CORVANTA: rimosso tmp orfano: ") + text(it->path());
            }
        }
    }

    for (const QString &root : destinationRoots) {
        error.clear();
        const fs::path base(QFile::encodeName(root).toStdString());
        const std::optional<struct stat> baseInfo = lstatOf(base);
        // A root that is itself a link fails this test and is not walked.
        if (!baseInfo || !S_ISDIR(baseInfo->st_mode))
            continue;
        // Links are listed but never entered (the iterator's default).
        fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error);
        for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
            const fs::path &path = it->path();
            if (!isSafeWriteTemporary(text(path.filename())))
                continue;
            const std::optional<struct stat> info = lstatOf(path);
            if (!info || !S_ISREG(info->st_mode) || modifiedMs(*info) >= cutoffMs)
                continue;
            if (::unlink(path.c_str()) == 0)
                lines << QStringLiteral("CORVANTA: rimosso tmp orfano: ") + text(path);
        }
    }
    return lines;
}

} // namespace corvanta
