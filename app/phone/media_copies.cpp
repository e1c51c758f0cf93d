/*
 * Finds a copy of a catalogued file that may be sent to a client. The candidates come from the
 * database in a preferred order; each is resolved to a path, tied to the folder it has to lie in,
 * and tested on a thread pool under a time limit. The test yields the real path with its device
 * and inode, and openServedFile() compares these again on the opened descriptor. The time limit
 * and the test's answer meet on the event loop, so a mount that hangs delays a request but does
 * not block it.
 */
#include "phone/media_copies.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/path_service.h"
#include "phone/phone_media_host.h"
#include "platform/clock.h"

namespace corvanta {

namespace {

// Tests that hang on a sleeping or dead mount stay here; the pool is never joined, so
// leaving the program never waits on one.
QThreadPool &existencePool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        // At most four tests run at once. While hung mounts occupy all four, further tests wait in
        // the queue and their callers get the limit's answer.
        made->setMaxThreadCount(4);
        made->setExpiryTimeout(30'000);
        return made;
    }();
    return *pool;
}

// The first answer settles the race: the probe's or the limit's.
struct ExistenceRace {
    QPromise<bool> promise;
    // Needs no lock, because both answers are delivered on the event loop.
    bool settled = false;
    void settle(bool exists)
    {
        if (settled)
            return;
        settled = true;
        promise.addResult(exists);
        promise.finish();
    }
};

// A phone's rows (and the cloud library's) hold paths on that device: naming one must
// never hand out a file of this computer.
const QString kCopyColumns = QStringLiteral(
    "SELECT fc.path AS path, fc.volume_id AS volume_id, fv.scan_from AS scan_from, fv.root_path AS root_path, "
    "fv.label AS label, f.name AS name, f.media_type AS media_type, fc.device_id AS device_id "
    "FROM copies fc JOIN files f ON f.id = fc.file_id LEFT JOIN volumes fv ON fv.id = fc.volume_id "
    "WHERE f.hash = ? AND fc.status IN (0, 1) AND fc.path IS NOT NULL AND fc.path != '' "
    "AND (fc.volume_id IS NOT NULL OR fc.device_id = 'pc_local') ");

const QString kComputerOwner = QStringLiteral("pc_local");

// Gives the path with links and dots resolved, or an empty array if it does not exist or cannot be
// resolved. realpath() allocates the result, which has to be released with free().
QByteArray realPathOf(const QString &path)
{
    char *real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real)
        return {};
    QByteArray out(real);
    std::free(real);
    return out;
}

// Strictly inside: the folder itself does not count. The slash after the prefix is checked so that
// "/home/ab" is not taken to be in "/home/a". Root has its own case because its name already ends
// in that slash.
bool isInside(const QByteArray &path, const QByteArray &folder)
{
    if (folder.isEmpty())
        return false;
    if (folder == "/")
        return path.size() > 1 && path.startsWith('/');
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path.at(folder.size()) == '/';
}

// Each variant adds exactly one placeholder after the fingerprint's, so selectUsableCopies() can
// bind the same two values for all of them. The id comes last to keep the order stable between
// equal copies.
QString orderedStatement(CopyOrder order)
{
    switch (order) {
    case CopyOrder::Image:
        return kCopyColumns + QStringLiteral("ORDER BY CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END, fc.id");
    case CopyOrder::Download:
        return kCopyColumns + QStringLiteral("ORDER BY CASE WHEN fc.path LIKE ? THEN 0 ELSE 1 END, fc.id");
    case CopyOrder::Thumbnail:
        // Copies without a volume and those on volumes that are not backups come first.
        return kCopyColumns
            + QStringLiteral("ORDER BY CASE WHEN fc.volume_id IS NULL THEN 0 WHEN fv.is_backup = 0 THEN 0 ELSE 1 END, "
                             "CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END, fc.id");
    }
    return {};
}

QString orderArgument(CopyOrder order)
{
    const QString home = homeDirectory();
    // A download prefers paths that begin with the home folder. The other orders compare the
    // volume's root with the first character of the home path, so "/home/u" gives "/%".
    if (order == CopyOrder::Download)
        return home + QLatin1Char('%');
    return home.left(1) + QLatin1Char('%');
}

} // namespace

bool isRegularFileAt(const QString &path)
{
    // A relative path would depend on the program's working directory, so it is turned down.
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// Both the file and the folder are resolved before they are compared, so a link inside the folder
// that points out of it is refused. A folder that does not exist resolves to nothing and contains
// nothing. The device and inode identify the file for the later opening.
std::optional<ServableFile> servableFileAt(const QString &path, const QString &folder, const QString &excluded)
{
    const QByteArray real = realPathOf(path);
    if (real.isEmpty() || !isInside(real, realPathOf(folder)))
        return std::nullopt;
    if (!excluded.isEmpty()) {
        const QByteArray realExcluded = realPathOf(excluded);
        // An excluded path that cannot be resolved excludes nothing.
        if (!realExcluded.isEmpty() && (real == realExcluded || isInside(real, realExcluded)))
            return std::nullopt;
    }
    struct stat info { };
    if (::stat(real.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return ServableFile{QFile::decodeName(real), quint64(info.st_dev), quint64(info.st_ino)};
}

std::optional<CopyFolder> servingFolderOf(const MediaCopyRow &row, const QString &resolved, const VolumeRootMap &roots)
{
    if (resolved.isEmpty() || !resolved.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QString excluded = appSupportPath();
    if (row.volumeId) {
        // A volume without an entry in the given roots has no folder to serve from.
        if (!roots.contains(*row.volumeId))
            return std::nullopt;
        // The resolved path is the scan folder, "/" and the stored path: what comes
        // before the stored path is the folder, whatever the stored path holds.
        const QString relative = row.path.startsWith(QLatin1Char('/')) ? row.path.mid(1) : row.path;
        if (relative.isEmpty() || !resolved.endsWith(QLatin1Char('/') + relative))
            return std::nullopt;
        // For "/mnt/a/x/b.jpg" with the stored path "/x/b.jpg", the relative part is "x/b.jpg";
        // cutting it and one slash leaves "/mnt/a".
        QString folder = resolved.left(resolved.size() - relative.size() - 1);
        // A volume scanned from the root leaves an empty string after the cut.
        if (folder.isEmpty())
            folder = QStringLiteral("/");
        return CopyFolder{folder, excluded};
    }
    // A copy without a volume is served only if it belongs to this computer, and then only from
    // the home folder.
    if (row.deviceId != kComputerOwner)
        return std::nullopt;
    const QString home = homeDirectory();
    if (home.isEmpty())
        return std::nullopt;
    return CopyFolder{home, excluded};
}

QCoro::Task<bool> fileExistsWithin(const MediaRouteSeams &seams, QString path, qint64 limitMs)
{
    // Copied because the worker may still be using the probe long after this call has given its
    // answer.
    std::function<bool(const QString &)> probe = seams.fileProbe ? seams.fileProbe : isRegularFileAt;
    auto race = std::make_shared<ExistenceRace>();
    QFuture<bool> answer = race->promise.future();
    race->promise.start();
    QFuture<bool> probing = QtConcurrent::run(&existencePool(), [probe, path] {
        try {
            // A probe that throws counts as a missing file, so the race still gets an answer.
            return probe(path);
        } catch (...) {
            return false;
        }
    });
    // Back on the event loop, where the limit settles too.
    probing.then(QtFuture::Launch::Sync, [race](bool exists) {
        // The continuation runs where the probe ends, normally on a pool thread, so the answer is
        // posted to the application's thread. The shared race stays alive for a late answer, which
        // settle() then ignores.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [race, exists] { race->settle(exists); }, Qt::QueuedConnection);
    });
    Timer limit;
    // When the limit wins, the probe is not cancelled: it keeps its pool thread until the system
    // call returns.
    limit.startSingleShot(limitMs, [race] { race->settle(false); });
    const bool exists = co_await answer;
    co_return exists;
}

QCoro::Task<std::optional<ServableFile>> servableWithin(
    const MediaRouteSeams &seams, QString path, CopyFolder folder, qint64 limitMs)
{
    // The probe answers first (it may be a test's hung mount); the rest runs beside it
    // on the same pool, under the same limit.
    std::function<bool(const QString &)> probe = seams.fileProbe ? seams.fileProbe : isRegularFileAt;
    // Shared with the worker, which may outlive this coroutine after a timeout.
    auto found = std::make_shared<std::optional<ServableFile>>();
    MediaRouteSeams checking;
    checking.fileProbe = [probe, folder, found](const QString &asked) {
        if (!probe(asked))
            return false;
        *found = servableFileAt(asked, folder.folder, folder.excluded);
        return found->has_value();
    };
    QCoro::Task<bool> testing = fileExistsWithin(checking, path, limitMs);
    const bool servable = co_await std::move(testing);
    std::optional<ServableFile> out;
    // Read only after a positive answer, which the worker gives after writing the result. After a
    // timeout the worker might be writing at this very moment.
    if (servable)
        out = *found;
    co_return out;
}

std::shared_ptr<QIODevice> openServedFile(const MediaRouteSeams &seams, const ServableFile &served)
{
    // A seam that opens files replaces the checks below.
    if (seams.openFile)
        return seams.openFile(served.path);
    // Opened without following a last link and without waiting on a pipe, then
    // checked to be the file that was looked at.
    const int fd = ::open(QFile::encodeName(served.path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat info { };
    // A file swapped in under the same name since servableFileAt() looked has another device or
    // inode and is refused. fstat() asks the open descriptor, so the name cannot change what is
    // checked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || quint64(info.st_dev) != served.device
        || quint64(info.st_ino) != served.inode) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_shared<QFile>();
    // On success the QFile closes the descriptor with itself; on failure it has not taken it over,
    // so it is closed by hand.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

// "/a/B.JPG" gives "jpg". Without a dot the whole path comes back in lower case, and for "/a.b/c"
// the result is "b/c"; downloadContentType() finds neither in its table and uses the general
// binary type.
QString mediaExtension(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? path : path.mid(dot + 1)).toLower();
}

QByteArray downloadContentType(const QString &path)
{
    static const QHash<QString, QByteArray> types{
        {QStringLiteral("jpg"), "image/jpeg"},
        {QStringLiteral("jpeg"), "image/jpeg"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("heic"), "image/heic"},
        {QStringLiteral("heif"), "image/heif"},
        {QStringLiteral("webp"), "image/webp"},
        {QStringLiteral("mp4"), "video/mp4"},
        {QStringLiteral("mov"), "video/quicktime"},
        {QStringLiteral("avi"), "video/x-msvideo"},
        {QStringLiteral("mkv"), "video/x-matroska"},
        {QStringLiteral("3gp"), "video/3gpp"},
        {QStringLiteral("pdf"), "application/pdf"},
        {QStringLiteral("doc"), "application/msword"},
        {QStringLiteral("docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    };
    return types.value(mediaExtension(path), "application/octet-stream");
}

QCoro::Task<std::vector<MediaCopyRow>> selectUsableCopies(
    std::shared_ptr<CatalogueDatabase> database, QString fingerprint, CopyOrder order)
{
    if (!database)
        throw std::runtime_error("catalogue not open");
    // The order follows the placeholders: the fingerprint in the WHERE clause, then the LIKE
    // pattern in the ORDER BY.
    std::vector<SqlVariable> variables{
        SqlVariable::withString(fingerprint), SqlVariable::withString(orderArgument(order))};
    QCoro::Task<std::vector<ResultRow>> selecting
        = selectRows(customSelect(*database, orderedStatement(order), std::move(variables)));
    const std::vector<ResultRow> rows = co_await std::move(selecting);
    std::vector<MediaCopyRow> out;
    out.reserve(rows.size());
    for (const ResultRow &row : rows) {
        MediaCopyRow copy;
        // The volume columns are null for a copy without a volume, because of the LEFT JOIN, so
        // they are read as optional values.
        copy.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
        copy.volumeId = readOptionalColumn<qint64>(row, u"volume_id");
        copy.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
        copy.rootPath = readOptionalColumn<QString>(row, u"root_path");
        copy.label = readOptionalColumn<QString>(row, u"label");
        copy.name = readOptionalColumn<QString>(row, u"name");
        if (const SqlValue *value = row.find(u"media_type"))
            copy.mediaType = *value;
        copy.deviceId = readOptionalColumn<QString>(row, u"device_id").value_or(QString());
        out.push_back(std::move(copy));
    }
    co_return out;
}

QCoro::Task<std::optional<ServableFile>> servableCopy(
    const MediaRouteSeams &seams, const PhoneMediaHost &media, const VolumeRootMap &roots, const MediaCopyRow &row)
{
    const QString resolved = media.resolveCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId);
    const std::optional<CopyFolder> folder = servingFolderOf(row, resolved, roots);
    // A path outside the folder as written is never even looked at: it could be a
    // pseudo file that never ends, or a mount that hangs.
    if (!folder || !isInside(QFile::encodeName(QDir::cleanPath(resolved)), QFile::encodeName(QDir::cleanPath(folder->folder))))
        co_return std::nullopt;
    QCoro::Task<std::optional<ServableFile>> testing = servableWithin(seams, resolved, *folder);
    std::optional<ServableFile> found = co_await std::move(testing);
    co_return found;
}

// Tries the rows one after another and stops at the first that can be served, so the caller's
// order decides. Each unreachable row may use up its whole time limit before the next is tried.
QCoro::Task<ReachableCopy> findReachableMediaCopy(const MediaRouteSeams &seams, const PhoneMediaHost &media,
    VolumeRootMap roots, std::vector<MediaCopyRow> rows, std::function<void(const QString &)> onUnreachable)
{
    ReachableCopy found;
    for (MediaCopyRow &row : rows) {
        const QString resolved = media.resolveCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId);
        QCoro::Task<std::optional<ServableFile>> testing = servableCopy(seams, media, roots, row);
        std::optional<ServableFile> file = co_await std::move(testing);
        if (file) {
            found.resolvedPath = resolved;
            found.file = std::move(file);
            // The row can be moved out because the loop ends right after it.
            found.row = std::move(row);
            break;
        }
        if (onUnreachable)
            onUnreachable(resolved);
        // Keeps the label of the first unreachable volume that has one. It stays set even if a
        // later row is found.
        if (!found.label && row.volumeId && row.label)
            found.label = row.label;
    }
    co_return found;
}

} // namespace corvanta
