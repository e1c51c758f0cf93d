/*
 * Gives the repairs their shared steps: recording copies and digests in the catalogue, testing
 * disks, indexing a folder by file name, and putting a file onto a backup disk with proof. The
 * last is the centre: it accepts a file already standing at the destination or writes one through
 * the disk anchor, and reports success only after reading the whole bytes there. A copy's row has
 * to be recorded before its digest, since the digest step looks the row up and does nothing
 * without it. The file work blocks its thread, while the catalogue and host calls are coroutines.
 */
#include "safety/repair_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/query.h"
#include "core/path_service.h"
#include "safety/backup_host.h"
#include "safety/backup_paths.h"
#include "volumes/content_fingerprint.h"
#include "volumes/disk_anchor.h"
#include "volumes/whole_digest.h"

namespace corvanta {

QString storedCopyPath(const QString &absolute, const std::optional<QString> &scanFrom)
{
    // An empty scan folder counts as none, so the absolute path is stored.
    return scanFrom && !scanFrom->isEmpty() ? relativeToRoot(absolute, *scanFrom) : absolute;
}

bool isAtOrBelowFolder(const QString &path, const QString &folder)
{
    return QDir::cleanPath(path) == QDir::cleanPath(folder) || isBelowRoot(path, folder);
}

QCoro::Task<> recordBackupCopy(
    const SqlExecutor &catalogue, qint64 fileId, qint64 volumeId, bool onBackupVolume, QString storedPath)
{
    // Recording the same file, volume and path again updates the row instead of adding a second
    // one. The volume id is written twice, as text in device_id and as a number in volume_id;
    // status is 0 on a backup volume and 1 elsewhere.
    QCoro::Task<> writing = executeSql(catalogue,
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?) "
                       "ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = excluded.status, "
                       "volume_id = excluded.volume_id"),
        sqlArgs(fileId, QString::number(volumeId), storedPath, qint64(onBackupVolume ? 0 : 1), volumeId));
    co_await std::move(writing);
}

QCoro::Task<> recordDigestOfCopy(
    const SqlExecutor &catalogue, qint64 fileId, qint64 volumeId, QString storedPath, CopyDigest digest)
{
    if (digest.digest.isEmpty())
        co_return;
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withInt(fileId));
    // As text, the form in which recordBackupCopy writes device_id; the path must likewise be the
    // stored form, not the absolute one.
    variables.push_back(SqlVariable::withString(QString::number(volumeId)));
    variables.push_back(SqlVariable::withString(storedPath));
    CustomSelect select = customSelect(catalogue,
        QStringLiteral("SELECT id FROM copies WHERE file_id = ? AND device_id = ? AND path = ?"), std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return;
    QCoro::Task<> recording = recordCopyDigest(catalogue, readColumn<qint64>(*row, u"id"), std::move(digest));
    co_await std::move(recording);
}

QCoro::Task<std::optional<Volume>> readVolumeRow(const SqlExecutor &catalogue, qint64 volumeId)
{
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withInt(volumeId));
    CustomSelect select
        = customSelect(catalogue, QStringLiteral("SELECT * FROM volumes WHERE id = ?"), std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return std::nullopt;
    co_return rowToVolume(*row);
}

QCoro::Task<bool> RunDiskTests::passes(Volume volume)
{
    const auto known = m_answers.constFind(volume.id);
    if (known != m_answers.constEnd())
        co_return *known;
    // Taken before the volume is moved into the call, because the answer is filed under it
    // afterwards.
    const qint64 id = volume.id;
    QCoro::Task<bool> asking = m_host.isVolumeDiskMounted(std::move(volume));
    const bool ours = co_await std::move(asking);
    m_answers.insert(id, ours);
    co_return ours;
}

MapHiddenWhile::MapHiddenWhile(BackupHost &host, QObject *context)
    : m_host(host)
    , m_context(context)
{
    m_host.setHideMapWebView(true);
}

MapHiddenWhile::~MapHiddenWhile()
{
    // The host is a plain reference and cannot tell whether it still exists; the guarded pointer
    // turns null when the context is destroyed, and then the host is left alone.
    if (m_context)
        m_host.setHideMapWebView(false);
}

QHash<QString, QStringList> indexNamesBelow(const QString &folder)
{
    namespace fs = std::filesystem;
    QHash<QString, QStringList> index;
    const QByteArray native = QFile::encodeName(folder);
    struct stat top { };
    // Follows a link, so the folder itself may be one. Its device number is what the folders below
    // are compared with; a missing folder gives an empty index.
    if (::stat(native.constData(), &top) != 0)
        return index;
    std::error_code error;
    fs::recursive_directory_iterator it(
        fs::path(native.toStdString()), fs::directory_options::skip_permission_denied, error);
    // An error on opening or stepping ends the walk, and the names gathered so far are returned
    // without a sign that the list is partial.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code typeError;
        // Looks at the entry itself: a link is neither a directory nor a regular file here, so it
        // is dropped below.
        const fs::file_status status = it->symlink_status(typeError);
        if (typeError)
            continue;
        if (fs::is_directory(status)) {
            // Another file system mounted below: not this volume's.
            struct stat inner { };
            if (::lstat(it->path().c_str(), &inner) != 0 || inner.st_dev != top.st_dev)
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status))
            continue;
        const QString path = QFile::decodeName(QByteArray::fromStdString(it->path().string()));
        // Cuts after the last separator of either kind: in "/m/x/a.jpg" it stands at 4, so the key
        // is "a.jpg". A backslash inside a Linux file name cuts too, so "a\b.jpg" is filed under
        // "b.jpg".
        const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
        index[path.mid(cut + 1)].append(path);
    }
    return index;
}

namespace {

bool carries(const QString &path, const QString &hash)
{
    // Does not follow links, so a link to the right bytes does not count as a copy. A file that
    // cannot be fingerprinted counts as not carrying the hash.
    struct stat s { };
    if (::lstat(QFile::encodeName(path).constData(), &s) != 0 || !S_ISREG(s.st_mode))
        return false;
    try {
        return fileFingerprintSync(path, qint64(s.st_size)) == hash;
    } catch (const FingerprintError &) {
        return false;
    }
}

bool standsAt(const QString &path)
{
    // A dangling link also occupies the name, which a test that follows links would report as
    // free.
    struct stat s { };
    return ::lstat(QFile::encodeName(path).constData(), &s) == 0;
}

ProvenCopy refusal(const QString &error)
{
    // The path stays unset, and that is what marks the result as a failure.
    ProvenCopy copy;
    copy.error = error;
    return copy;
}

ProvenCopy diskGone()
{
    ProvenCopy copy = refusal(QStringLiteral("disco scollegato"));
    copy.disconnected = true;
    return copy;
}

ProvenCopy provenAt(const QString &path, const QString &digest, qint64 size, std::optional<qint64> mtimeMs, bool copied)
{
    ProvenCopy copy;
    copy.path = path;
    copy.digest = digest;
    copy.size = size;
    copy.mtimeMs = mtimeMs;
    copy.copied = copied;
    return copy;
}

// A file found at the place: its whole bytes, when they carry the fingerprint.
std::optional<WholeFileRead> wholeIfCarries(const QString &path, const QString &hash)
{
    if (!carries(path, hash))
        return std::nullopt;
    // The fingerprint is compared again from the whole read, so a file replaced since the first
    // test is not accepted.
    WholeFileRead read = readWholeFile(path);
    if (!read.ok || read.changed || read.fingerprint != hash)
        return std::nullopt;
    return read;
}

ProvenCopy foundThere(const QString &path, const WholeFileRead &read, const std::optional<QString> &expected)
{
    // A matching fingerprint is not enough when the caller knows the whole digest: other bytes are
    // refused, and the file found is left in place.
    if (expected && read.digest != *expected)
        return refusal(QStringLiteral("copia presente con altri byte: ") + path);
    return provenAt(path, read.digest, read.size, read.mtimeMs, false);
}

} // namespace

ProvenCopy copyProvenOnto(const QString &source, const QString &destination, const QString &folder, const QString &hash,
    std::optional<QString> expectedDigest, const DiskAnchor &anchor, const std::atomic<bool> *stop,
    const SafeWriteWriter &writer)
{
    // Checked before any path is looked at, because a path under the mount point could otherwise
    // lead to another disk.
    if (!anchor.holds())
        return diskGone();
    if (!isBelowRoot(destination, folder))
        return refusal(QStringLiteral("destinazione fuori dalla cartella di backup: ") + destination);
    QString target = destination;
    // A free destination is used as it is. An occupied one either already carries the content,
    // which ends the work without writing, or sends the copy to the namesake, which gets the same
    // test; there is no third name, so a namesake held by other bytes is a refusal.
    if (standsAt(target)) {
        if (const auto read = wholeIfCarries(target, hash))
            return foundThere(target, *read, expectedDigest);
        target = namesakePath(destination, hash);
        if (standsAt(target)) {
            if (const auto read = wholeIfCarries(target, hash))
                return foundThere(target, *read, expectedDigest);
            return refusal(QStringLiteral("destinazione occupata da altri file: ") + target);
        }
    }
    if (const std::error_code folderError = anchor.makeFolders(QFileInfo(target).path()))
        return isDiskGone(folderError) ? diskGone() : refusal(QString::fromStdString(folderError.message()));
    SafeWriteOptions options;
    options.expectedFingerprint = hash;
    options.stop = stop;
    options.writer = writer;
    options.anchor = &anchor;
    options.wholeDigest = true;
    SafeWriteResult written;
    // Only a changed source earns the second attempt: if the first ends in SourceChanged and the
    // second in Written, the copy goes on; two changes in a row reach the refusal below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        written = safeWriteFile(SafeWriteSource::file(source), target, options);
        if (written.status != SafeWriteStatus::SourceChanged)
            break;
    }
    switch (written.status) {
    case SafeWriteStatus::Written: {
        // The source carried the fingerprint but not the bytes the caller asked for. The file
        // removed is the one just written.
        if (expectedDigest && written.digest != *expectedDigest) {
            ::unlink(QFile::encodeName(target).constData());
            return refusal(QStringLiteral("sorgente diversa dalla copia verificata"));
        }
        // Flushed already (file and folder): read back from the disk itself.
        const WholeFileRead back = readWholeFile(target, true);
        if (!back.ok || back.digest != written.digest) {
            ::unlink(QFile::encodeName(target).constData());
            return refusal(QStringLiteral("copia scritta diversa dalla sorgente: ") + target);
        }
        // The read-back went by path, so the disk is tested once more before its result counts.
        // Nothing is unlinked here, since the path may now lead to a different disk.
        if (!anchor.holds())
            return diskGone();
        return provenAt(target, written.digest, written.size, written.modifiedMs, true);
    }
    // The name was free when tested above but taken by the time of the write; what stands there
    // now is judged like any file found.
    case SafeWriteStatus::NameTaken:
        if (const auto read = wholeIfCarries(target, hash))
            return foundThere(target, *read, expectedDigest);
        return refusal(QStringLiteral("destinazione occupata da altri file: ") + target);
    case SafeWriteStatus::Mismatch:
        return refusal(QStringLiteral("contenuto diverso dal catalogo"));
    case SafeWriteStatus::SourceChanged:
        return refusal(QStringLiteral("sorgente modificata durante la copia"));
    case SafeWriteStatus::Disconnected:
        return diskGone();
    case SafeWriteStatus::Stopped:
        return refusal(QStringLiteral("interrotto"));
    case SafeWriteStatus::Failed:
        break;
    }
    return refusal(written.error);
}

bool isCameraName(const QString &name)
{
    // Anchored at the start only and case-sensitive: "IMG_000123.JPG" matches, "IMG_1234.JPG" has
    // too few digits, and "img_000123.jpg" does not match. Longer runs of digits match as well,
    // such as a date in "IMG_20200131_1.jpg".
    static const QRegularExpression pattern(QStringLiteral("^(IMG|VID|DSC|DCIM|MOV|MVI)_\\d{6,}"));
    return pattern.match(name).hasMatch();
}

} // namespace corvanta
