/*
 * Answers which disk holds a path, how large it is, which disks are mounted and where
 * cloud-storage folders lie. Path questions begin at the mount table: the longest mount point
 * holding the path names a device, and the block facts of that device give label, ids, bus and the
 * removable flag. readVolumeInfo joins these with the sizes and a marker serial into one identity,
 * from which volumeSizes and volumeFreeSpaceText take their numbers. The functions keep no state
 * between calls, so their order does not matter. Cloud detection stands apart from this and looks
 * only at folders below home.
 */
#include "volumes/disk_info.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <filesystem>

#include <sys/stat.h>

#include "core/format_bytes.h"
#include "platform/disk_info_source.h"
#include "platform/mount_bases.h"
#include "volumes/volume_marker.h"

namespace corvanta {
namespace {

// The mount whose point is the longest prefix of the path; a later line of the same
// point shadows an earlier one.
std::optional<platform::MountEntry> mountHolding(const QString &path)
{
    // An empty path means the system disk, the same convention as the empty mount root in
    // readVolumeInfo.
    const QString target = path.isEmpty() ? QStringLiteral("/") : path;
    std::optional<platform::MountEntry> best;
    for (const auto &entry : platform::diskInfoSource().mounts()) {
        const QString &point = entry.mountPoint;
        // The slash added to the point ends the match at a whole path piece: "/mnt/usb" holds
        // "/mnt/usb/a" but not "/mnt/usb2".
        const bool holds = point == QLatin1String("/") || target == point
            || target.startsWith(point.endsWith(QLatin1Char('/')) ? point : point + QLatin1Char('/'));
        // For "/mnt/usb/a" the point "/" (size 1) gives way to "/mnt/usb" (size 8). With > instead
        // of >= the shadowed earlier mount would win a tie.
        if (holds && (!best || point.size() >= best->mountPoint.size()))
            best = entry;
    }
    return best;
}

// The mount point is a disk's root directly below a mount base.
bool isDriveMountPoint(const QString &point)
{
    for (const QString &base : platform::mountBases()) {
        // With the base "/media/u/" the point "/media/u/USB" passes and "/media/u/USB/x" does not.
        // A base has to end in a slash, otherwise the rest would start with one and no disk would
        // match.
        if (point.size() > base.size() && point.startsWith(base) && !point.mid(base.size()).contains(QLatin1Char('/')))
            return true;
    }
    return false;
}

QString lastPiece(const QString &root)
{
    // "/media/u/USB" gives "USB"; a root ending in a slash gives an empty name, so roots are
    // passed here without one.
    return root.section(QLatin1Char('/'), -1);
}

// The digest the disk id takes when the disk cannot be described, of what stays put on
// this installation: its machine id and the device mounted at "/".
QString systemDiskDigest()
{
    const QString machine = platform::diskInfoSource().machineId();
    const QString device = deviceNameOf(QStringLiteral("/")).value_or(QString());
    // With both parts empty the digest would be that of a bare "|", one and the same id for every
    // such machine, so no id is given instead.
    if (machine.isEmpty() && device.isEmpty())
        return {};
    // The bar keeps the two parts apart: "ab" with "c" and "a" with "bc" hash differently.
    const QByteArray digest
        = QCryptographicHash::hash((machine + QLatin1Char('|') + device).toUtf8(), QCryptographicHash::Md5).toHex();
    return normaliseDiskId(QString::fromLatin1(digest.left(8)));
}

} // namespace

QCoro::Task<std::optional<DiskFacts>> diskInformation(QString path)
{
    const auto mount = mountHolding(path);
    if (!mount)
        co_return std::nullopt;
    const auto facts = co_await platform::diskInfoSource().blockFacts(mount->source);
    if (!facts)
        co_return std::nullopt;
    DiskFacts info;
    info.volumeName = facts->label;
    info.volumeUuid = facts->fsUuid;
    info.diskUuid = facts->partUuid;
    // listMountedDrives compares against this exact text to leave images out, so both places must
    // change together.
    info.busProtocol = facts->loop ? QStringLiteral("Disk Image") : facts->bus;
    info.removableMedia = facts->removable;
    co_return info;
}

std::optional<QString> deviceNameOf(const QString &path)
{
    const auto mount = mountHolding(path);
    // An empty source counts as no device, so readVolumeInfo never derives a serial from an empty
    // name.
    if (!mount || mount->source.isEmpty())
        return std::nullopt;
    return mount->source;
}

DiskSizes diskFreeTotal(const QString &path)
{
    const auto space = platform::diskInfoSource().space(path);
    if (!space)
        return {};
    // The braces fill by position, so DiskSizes must keep total before free; VolumeInfo has the
    // opposite order and is filled by name.
    return {space->totalBytes, space->freeBytes};
}

// "1a2b-3c4d" becomes "1A2B3C4D". Text without a Latin letter or digit becomes empty, which
// readVolumeInfo treats as having no id. Applying it twice changes nothing.
QString normaliseDiskId(const QString &text)
{
    QString out;
    for (const QChar c : text.toUpper()) {
        if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            out.append(c);
    }
    return out;
}

QCoro::Task<std::optional<VolumeInfo>> readVolumeInfo(QString mountRoot)
{
    // This compiler mishandles class temporaries of conditional expressions in coroutines
    // (destroyed twice), so the choices below are plain statements.
    const bool systemDisk = mountRoot.isEmpty();
    const QString folder = withTrailingSlash(mountRoot);
    QString infoPath = mountRoot;
    // The system disk has no mount name; its label is the file system's, else the host's.
    QString fallbackLabel = lastPiece(mountRoot);
    if (systemDisk) {
        infoPath = QStringLiteral("/");
        fallbackLabel = QSysInfo::machineHostName();
    }
    const auto info = co_await diskInformation(infoPath);
    const DiskSizes sizes = diskFreeTotal(folder);
    if (!info) {
        const auto device = deviceNameOf(folder);
        if (!device)
            co_return std::nullopt;
        // Without block facts the mount source is the whole identity: the first eight hex digits
        // of its MD5, in upper case. The same source name gives the same serial, and the marker is
        // not read on this way out.
        const QByteArray digest = QCryptographicHash::hash(device->toUtf8(), QCryptographicHash::Md5).toHex();
        VolumeInfo result;
        result.freeBytes = sizes.freeBytes;
        result.totalBytes = sizes.totalBytes;
        result.label = fallbackLabel;
        result.serial = normaliseDiskId(QString::fromLatin1(digest.left(8)));
        co_return result;
    }
    VolumeInfo result;
    result.freeBytes = sizes.freeBytes;
    result.totalBytes = sizes.totalBytes;
    result.label = info->volumeName;
    if (result.label.isEmpty())
        result.label = fallbackLabel;
    QString serial;
    // The marker wins over both ids of the disk, and the file-system UUID over the partition's.
    // The last choice may itself be empty, so the serial can still be empty after this.
    if (const auto marker = readMarkerSerial(folder))
        serial = *marker;
    else if (!info->volumeUuid.isEmpty())
        serial = info->volumeUuid;
    else
        serial = info->diskUuid;
    result.serial = normaliseDiskId(serial);
    // A system disk without ids (no udev data) still needs one identity across starts:
    // its home folders and disk offers hang on it.
    if (systemDisk && result.serial.isEmpty())
        result.serial = systemDiskDigest();
    co_return result;
}

QCoro::Task<DiskSizes> volumeSizes(QString mountRoot)
{
    // Going through readVolumeInfo means that a root without a known device also ends in the zeros
    // of a fresh DiskSizes.
    const auto info = co_await readVolumeInfo(mountRoot);
    DiskSizes sizes;
    if (info) {
        sizes.totalBytes = info->totalBytes;
        sizes.freeBytes = info->freeBytes;
    }
    co_return sizes;
}

QCoro::Task<QStringList> listMountedDrives()
{
    QStringList drives{QStringLiteral("|3")};
    QStringList seen;
    try {
        // The local list keeps `point` valid across the co_await below. If reading the mounts
        // throws, the answer is the system disk's entry alone.
        const auto mounts = platform::diskInfoSource().mounts();
        for (const auto &entry : mounts) {
            const QString &point = entry.mountPoint;
            if (!isDriveMountPoint(point) || seen.contains(point))
                continue;
            // Marked before the name and bus tests, so a point mounted twice is judged once, even
            // when it is left out.
            seen.append(point);
            const QString name = lastPiece(point);
            if (name.startsWith(QLatin1Char('.')) || name == QLatin1String("Recovery"))
                continue;
            // Asked by point and not by entry: of two mounts on one point the later one is
            // described, although the loop stands at the first.
            const auto info = co_await diskInformation(point);
            if (!info) {
                drives.append(point + QStringLiteral("|4"));
                continue;
            }
            if (info->busProtocol == QLatin1String("Disk Image"))
                continue;
            QString entryText = point + QStringLiteral("|3");
            if (info->removableMedia)
                entryText = point + QStringLiteral("|2");
            drives.append(entryText);
        }
    } catch (...) {
        // What was collected so far stands.
    }
    co_return drives;
}

std::optional<QString> fileIdentity(const QString &path)
{
    struct stat facts { };
    // stat follows symbolic links, so a link and its target share one identity;
    // detectICloudDriveFolders depends on that. The device is part of the text because inode
    // numbers are unique only within one file system.
    if (::stat(QFile::encodeName(path).constData(), &facts) != 0)
        return std::nullopt;
    return QStringLiteral("%1:%2").arg(quint64(facts.st_dev)).arg(quint64(facts.st_ino));
}

CloudFolderMap detectICloudDriveFolders()
{
    CloudFolderMap found;
    const QString home = homeDirectory();
    const QString icloud = home + QStringLiteral("/Library/Mobile Documents/com~apple~CloudDocs");
    if (!QFileInfo::exists(icloud))
        return found;
    QStringList synced;
    const QStringList keptNames{QStringLiteral("Desktop"), QStringLiteral("Documents")};
    for (const QString &name : keptNames) {
        const auto inCloud = fileIdentity(icloud + QLatin1Char('/') + name);
        // The first test matters when both folders are missing: two empty optionals compare equal
        // and would pass as synced.
        if (inCloud && inCloud == fileIdentity(home + QLatin1Char('/') + name))
            synced.append(name);
    }
    // With nothing synced the cloud folder is offered whole. Otherwise its subfolders are offered
    // one by one without the synced ones, which are the home folders themselves: with Desktop
    // synced, a cloud folder holding Desktop and Notes yields only "iCloud Drive: Notes".
    if (synced.isEmpty()) {
        found.emplace_back(QStringLiteral("iCloud Drive"), icloud);
        return found;
    }
    QDirIterator it(icloud, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (name.startsWith(QLatin1Char('.')) || synced.contains(name))
            continue;
        found.emplace_back(QStringLiteral("iCloud Drive: ") + name, it.filePath());
    }
    return found;
}

CloudFolderMap detectCloudFolders()
{
    CloudFolderMap found;
    // Keeps one folder for each provider. Two folders starting with "OneDrive" give one entry, the
    // first that the iterator reaches, and its order is not fixed.
    const auto has = [&found](const QString &provider) {
        for (const auto &[name, path] : found) {
            if (name == provider)
                return true;
        }
        return false;
    };
    const QString home = homeDirectory();
    const QString storage = home + QStringLiteral("/Library/CloudStorage");
    if (QFileInfo::exists(storage)) {
        QDirIterator it(storage, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        while (it.hasNext()) {
            it.next();
            const QString name = it.fileName();
            QString provider;
            if (name.startsWith(QLatin1String("OneDrive")))
                provider = QStringLiteral("OneDrive");
            else if (name.startsWith(QLatin1String("GoogleDrive")))
                provider = QStringLiteral("Google Drive");
            else if (name.startsWith(QLatin1String("Dropbox")))
                provider = QStringLiteral("Dropbox");
            if (!provider.isEmpty() && !has(provider))
                found.emplace_back(provider, it.filePath());
        }
    }
    // Folders directly in home count only for a provider that the storage folder did not already
    // supply.
    const std::pair<QString, QString> legacy[] = {
        {QStringLiteral("OneDrive"), home + QStringLiteral("/OneDrive")},
        {QStringLiteral("Dropbox"), home + QStringLiteral("/Dropbox")},
        {QStringLiteral("Google Drive"), home + QStringLiteral("/Google Drive")},
    };
    for (const auto &[provider, path] : legacy) {
        // An error while testing fails the call, as the offers rely on.
        if (!has(provider) && std::filesystem::exists(std::filesystem::path(QFile::encodeName(path).toStdString())))
            found.emplace_back(provider, path);
    }
    // These entries need no provider test, since their names all start with "iCloud Drive", which
    // nothing above adds.
    for (auto &entry : detectICloudDriveFolders())
        found.push_back(std::move(entry));
    return found;
}

QCoro::Task<std::optional<QString>> volumeFreeSpaceText(VolumeRootMap volumeRoots, qint64 volumeId)
{
    const auto mount = volumeRoots.constFind(volumeId);
    if (mount == volumeRoots.constEnd())
        co_return std::nullopt;
    const DiskSizes sizes = co_await volumeSizes(volumeRootOf(*mount));
    // None is kept for an id missing from the map; sizes that cannot be read arrive as 0 and are
    // answered as the text for zero bytes.
    co_return formatBytes(sizes.freeBytes);
}

} // namespace corvanta
