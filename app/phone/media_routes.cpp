/*
 * Answers a phone's requests for images, downloads and thumbnails. The single-file handlers check
 * the id and pass it to a serving coroutine, which selects the file's copies from the catalogue
 * and works from one that answers; exceptions thrown while serving become a server error reply.
 * Finished thumbnails are stored in cache files: the single thumbnail route fills that cache, and
 * the batch route only reads it. A ".broken" file beside a cache entry records that frame
 * extraction failed on every video candidate. The router slots share ownership of the handler
 * object, but the host and the part are held by reference and must outlive it.
 */
#include "phone/media_routes.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSet>

#include <exception>
#include <stdexcept>

#include <QtConcurrent/QtConcurrentRun>
#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "core/media_tool_input.h"
#include "core/tool_runner.h"
#include "phone/api_router.h"
#include "phone/phone_host.h"
#include "phone/phone_media_host.h"
#include "phone/phone_part.h"
#include "platform/clock.h"
#include "platform/mount_bases.h"
#include "volumes/content_fingerprint.h"

namespace corvanta {

namespace {

using Json = nlohmann::ordered_json;

// Smallest cached thumbnail that is accepted: 499 bytes are refused, 500 pass if the JPEG start
// bytes are there too.
constexpr qint64 kMinimumCacheBytes = 500;
// This is 2^24. A batch record stores the image length in three bytes, so 16,777,215 is the
// largest size it can express; cache reads use the same bound.
constexpr qint64 kBatchFileLimit = 16'777'216;
// 86400 seconds let the client reuse a reply for one day.
const QByteArray kCacheControl = QByteArrayLiteral("public, max-age=86400");

// An exception_ptr gives no access to its exception, so it is thrown again to read the message.
// The pointer must not be null; an exception outside std::exception gives a fixed text.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The content type stays at the default of ApiReply.
ApiReply plainReply(int status, const QString &text)
{
    ApiReply reply;
    reply.status = status;
    reply.body = text.toUtf8();
    return reply;
}

// For bytes already in memory; withCache adds the same header to replies that stream from a
// device.
ApiReply bytesReply(QByteArray bytes, const QByteArray &contentType, bool cached)
{
    ApiReply reply;
    reply.body = std::move(bytes);
    reply.contentType = contentType;
    if (cached)
        reply.headers.append({QByteArrayLiteral("Cache-Control"), kCacheControl});
    return reply;
}

ApiReply withCache(ApiReply reply)
{
    reply.headers.append({QByteArrayLiteral("Cache-Control"), kCacheControl});
    return reply;
}

// A label means that a copy exists on a volume that did not answer, so the client can name the
// disk to connect. Without one the file is simply not found. Both cases end as 404, whatever
// status jsonReply set.
ApiReply notReachableReply(const std::optional<QString> &label)
{
    ApiReply reply = label ? jsonReply(Json{{"error", "disk_not_connected"}, {"label", label->toStdString()}})
                           : jsonReply(Json{{"error", "not_found"}});
    reply.status = 404;
    return reply;
}

// Fits the picture into 200 by 200 and keeps its proportions: 4000x3000 becomes 200x150.
QByteArray ffmpegFrameScale()
{
    return QByteArrayLiteral("scale=200:200:force_original_aspect_ratio=decrease");
}

// Decoded by content (the extension may lie) and re-encoded as baseline JPEG 90; none
// when the decoder does not know the bytes.
std::optional<QByteArray> reencodeAsJpeg(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    // Applies the stored orientation to the pixels, because the JPEG written below does not carry
    // that tag over and would otherwise show the picture turned.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // JPEG has no transparency, so the picture is painted on white first; see-through areas would
    // otherwise get an arbitrary colour.
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        // The painter is a temporary, so painting has ended before the flat image is copied on the
        // next line.
        QPainter(&flat).drawImage(0, 0, image);
        image = flat;
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.setOptimizedWrite(false);
    writer.setProgressiveScanWrite(false);
    if (!writer.write(image))
        return std::nullopt;
    return out;
}

// None when the file cannot be read or holds `limit` bytes or more.
std::optional<QByteArray> readWholeSmallFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() >= limit)
        return std::nullopt;
    QByteArray bytes = file.readAll();
    // The size is tested again because the file may have grown between the first test and the
    // read.
    if (bytes.size() >= limit)
        return std::nullopt;
    return bytes;
}

// Request state lives in coroutine locals, and the members are set once in the constructor.
// Requests that overlap at a suspension therefore meet only in the cache files, the markers and
// the phone status text.
class MediaRoutes final : public std::enable_shared_from_this<MediaRoutes> {
public:
    MediaRoutes(PhoneHost &host, PhonePart &part, std::shared_ptr<MediaRouteSeams> seams)
        : m_host(host)
        , m_part(part)
        , m_seams(std::move(seams))
    { }

    QCoro::Task<ApiReply> image(ApiRequest request);
    QCoro::Task<ApiReply> download(ApiRequest request);
    QCoro::Task<ApiReply> thumbnail(ApiRequest request);
    QCoro::Task<ApiReply> thumbnailsBatch(ApiRequest request);

private:
    // The serving functions take their arguments by value: the coroutine frame then owns them
    // across every suspension, whatever happens to the caller's variables.
    QCoro::Task<ApiReply> serveImage(QString id);
    QCoro::Task<ApiReply> serveDownload(QString id);
    // The start time serves only the elapsed time in the log.
    QCoro::Task<ApiReply> serveThumbnail(QString id, QString pathParameter, qint64 startedAt);
    QCoro::Task<ApiReply> makeVideoThumbnail(QString id, QString source, QString cache, std::vector<MediaCopyRow> rows);
    QCoro::Task<ApiReply> makeOtherThumbnail(QString source, QString cache);
    // Stores a made thumbnail whole or not at all; errors never fail the request.
    QCoro::Task<> writeCache(QString cache, QByteArray bytes);
    ApiReply thumbnailReply(QByteArray bytes) { return bytesReply(std::move(bytes), "image/jpeg", true); }

    PhoneHost &m_host;
    PhonePart &m_part;
    // Must not be null, since the handlers dereference it unchecked; single members inside it may
    // be empty.
    std::shared_ptr<MediaRouteSeams> m_seams;
};

// ---- "/image" ----

QCoro::Task<ApiReply> MediaRoutes::image(ApiRequest request)
{
    // A missing id and an empty one are treated alike.
    const QString id = request.queryValue(QStringLiteral("id")).value_or(QString());
    if (id.isEmpty())
        co_return badRequestReply();
    log(QStringLiteral("Image request: id=") + id.left(8));
    std::exception_ptr failure;
    try {
        QCoro::Task<ApiReply> serving = serveImage(id);
        ApiReply reply = co_await std::move(serving);
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
    }
    log(QStringLiteral("Image error: ") + errorText(failure));
    co_return serverErrorReply();
}

QCoro::Task<ApiReply> MediaRoutes::serveImage(QString id)
{
    // A local share keeps the seams alive while the coroutine is suspended, as the finder and the
    // opener take them by reference.
    const std::shared_ptr<MediaRouteSeams> seams = m_seams;
    // The id is the file's content fingerprint, the value stored in files.hash, which is why it
    // can be compared with a fresh fingerprint further down.
    QCoro::Task<std::vector<MediaCopyRow>> selecting
        = selectUsableCopies(m_host.catalogueDatabase(), id, CopyOrder::Image);
    std::vector<MediaCopyRow> rows = co_await std::move(selecting);
    log(QStringLiteral("Image copies: ") + QString::number(rows.size()));
    QCoro::Task<ReachableCopy> finding = findReachableMediaCopy(
        *seams, m_host.mediaHost(), std::move(rows), [](const QString &) { return true; },
        [](const QString &path) { log(QStringLiteral("Image: non accessibile: ") + path); });
    const ReachableCopy found = co_await std::move(finding);
    if (!found.row)
        co_return notReachableReply(found.label);
    const QString path = found.resolvedPath;

    // Opened before the check, so the bytes served are the bytes checked.
    const std::shared_ptr<QIODevice> device = openServedFile(*seams, path);
    // The copy answered a moment ago, so a failed open counts as a server error, not as a 404.
    if (!device)
        throw std::runtime_error(("cannot open " + path).toStdString());
    std::optional<QString> actual;
    try {
        QCoro::Task<QString> hashing = contentFingerprint(path);
        actual = co_await std::move(hashing);
    } catch (...) {
        // A copy that cannot be checked is still served.
    }
    // Runs only when a fingerprint could be computed. A differing one ends the request here: the
    // copy is marked in the catalogue and the remaining rows are not tried.
    if (actual && *actual != id) {
        log(QStringLiteral("[Image] hash mismatch per ") + path + QStringLiteral(" (atteso ") + id.left(8)
            + QStringLiteral(", trovato ") + actual->left(8) + QStringLiteral(") — marco missing"));
        const std::shared_ptr<CatalogueDatabase> database = m_host.catalogueDatabase();
        if (!database)
            throw std::runtime_error("catalogue not open");
        // Only the row with this path on this volume is changed, so the file's other copies keep
        // their status. The volume id is bound twice because "volume_id = NULL" is never true in
        // SQL: a copy on volume 3 matches the first arm, a copy without a volume the second.
        QCoro::Task<> marking = executeSql(*database,
            QStringLiteral("UPDATE copies SET status = 2 WHERE file_id = (SELECT id FROM files WHERE hash = ?) AND "
                           "path = ? AND (volume_id = ? OR (volume_id IS NULL AND ? IS NULL))"),
            sqlArgs(id, found.row->path, found.row->volumeId, found.row->volumeId));
        co_await std::move(marking);
        co_return plainReply(404, QStringLiteral("File corrotto su disco, richiesta nuova copia dal telefono"));
    }

    const QString extension = mediaExtension(path);
    // This conversion is a preference, not a requirement. No ffmpeg, a non-zero exit code or empty
    // output leads on to the image decoder below, and from there to the stored file itself.
    if (extension == QLatin1String("heic") || extension == QLatin1String("heif")) {
        try {
            QCoro::Task<std::optional<QString>> finding = m_host.mediaHost().findFfmpeg();
            const std::optional<QString> ffmpeg = co_await std::move(finding);
            if (ffmpeg) {
                // The input part comes first because ffmpeg applies options to the file named
                // after them. The picture goes to standard output, so no temporary file has to be
                // cleaned up.
                const QStringList arguments = mediaToolInput(path, kMovieAndPictureFormats)
                    + QStringList{QStringLiteral("-f"), QStringLiteral("image2pipe"), QStringLiteral("-vcodec"),
                        QStringLiteral("mjpeg"), QStringLiteral("-q:v"), QStringLiteral("2"), QStringLiteral("pipe:1")};
                QCoro::Task<ToolRunResult> running = runProcessWithTimeout(*ffmpeg, arguments, kToolDefaultLimitMs);
                const ToolRunResult result = co_await std::move(running);
                if (result.exitCode == 0 && !result.output.isEmpty())
                    co_return bytesReply(result.output, "image/jpeg", true);
            }
        } catch (...) {
            // Falls through to the file itself.
        }
    }

    const qint64 length = device->size();
    // These three formats are sent as stored, with a content type taken from the extension and not
    // from the bytes.
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        co_return withCache(deviceReply(device, length, "image/jpeg"));
    if (extension == QLatin1String("png"))
        co_return withCache(deviceReply(device, length, "image/png"));
    if (extension == QLatin1String("webp"))
        co_return withCache(deviceReply(device, length, "image/webp"));

    // Other formats are decoded on a worker thread, since a large picture would hold up the event
    // loop for as long as the decoding takes.
    QFuture<std::optional<QByteArray>> decoding = QtConcurrent::run(reencodeAsJpeg, path);
    const std::optional<QByteArray> jpeg = co_await decoding;
    if (jpeg)
        co_return bytesReply(*jpeg, "image/jpeg", true);
    // Last resort for bytes the decoder does not know: the stored file goes out without the
    // one-day cache header. A ".tif" or ".tiff" file is labelled as TIFF, any other as JPEG.
    const bool tiff = extension == QLatin1String("tif") || extension == QLatin1String("tiff");
    co_return deviceReply(device, length, tiff ? "image/tiff" : "image/jpeg");
}

// ---- "/download" ----

QCoro::Task<ApiReply> MediaRoutes::download(ApiRequest request)
{
    const QString id = request.queryValue(QStringLiteral("id")).value_or(QString());
    if (id.isEmpty())
        co_return badRequestReply();
    std::exception_ptr failure;
    try {
        QCoro::Task<ApiReply> serving = serveDownload(id);
        ApiReply reply = co_await std::move(serving);
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
    }
    log(QStringLiteral("Download error: ") + errorText(failure));
    co_return serverErrorReply();
}

// Sends the stored bytes unchanged: unlike serveImage it neither converts the file nor compares
// its fingerprint.
QCoro::Task<ApiReply> MediaRoutes::serveDownload(QString id)
{
    const std::shared_ptr<MediaRouteSeams> seams = m_seams;
    QCoro::Task<std::vector<MediaCopyRow>> selecting
        = selectUsableCopies(m_host.catalogueDatabase(), id, CopyOrder::Download);
    std::vector<MediaCopyRow> rows = co_await std::move(selecting);
    // Only paths of this computer's own folders are looked at: a stored path could
    // otherwise name any file, or a pseudo file that never ends.
    QCoro::Task<ReachableCopy> finding = findReachableMediaCopy(*seams, m_host.mediaHost(), std::move(rows),
        [](const QString &path) { return platform::isAcceptedAbsolutePath(path); }, {});
    const ReachableCopy found = co_await std::move(finding);
    if (!found.row)
        co_return notReachableReply(found.label);
    const QString path = found.resolvedPath;
    // A null name and an empty one both become "file"; the name is dereferenced only once it is
    // known to be there.
    const QString name = found.row->name.value_or(QString()).isEmpty() ? QStringLiteral("file") : *found.row->name;
    const std::shared_ptr<QIODevice> device = openServedFile(*seams, path);
    if (!device)
        throw std::runtime_error(("cannot open " + path).toStdString());
    // The content type follows the path on disk, not the name offered to the client.
    ApiReply reply = deviceReply(device, device->size(), downloadContentType(path));
    // The name is URI encoded because it stands inside a quoted header value.
    reply.headers.append(
        {QByteArrayLiteral("Content-Disposition"), "attachment; filename=\"" + encodeUriComponent(name) + '"'});
    co_return reply;
}

// ---- "/thumbnail" ----

QCoro::Task<ApiReply> MediaRoutes::thumbnail(ApiRequest request)
{
    // Taken from the monotonic clock, so a change of the system time cannot distort the logged
    // duration.
    const qint64 startedAt = clock().monotonicMs();
    const QString id = request.queryValue(QStringLiteral("id")).value_or(QString());
    // The id decides where the cache file is looked for, so its form is checked before any path is
    // built from it.
    if (!isThumbnailRouteId(id))
        co_return badRequestReply();
    const QString pathParameter = request.queryValue(QStringLiteral("path")).value_or(QString());
    std::exception_ptr failure;
    try {
        QCoro::Task<ApiReply> serving = serveThumbnail(id, pathParameter, startedAt);
        ApiReply reply = co_await std::move(serving);
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
    }
    log(QStringLiteral("Thumbnail error: ") + errorText(failure));
    co_return serverErrorReply();
}

QCoro::Task<ApiReply> MediaRoutes::serveThumbnail(QString id, QString pathParameter, qint64 startedAt)
{
    const std::shared_ptr<MediaRouteSeams> seams = m_seams;
    PhoneMediaHost &media = m_host.mediaHost();
    QCoro::Task<QString> locating = media.thumbnailPathFor(id);
    const QString cache = co_await std::move(locating);
    // The marker sits beside the cache file under the same name plus ".broken". makeVideoThumbnail
    // writes it, and a valid cache file clears it.
    const QString marker = cache + QStringLiteral(".broken");

    // The cache is looked at before the marker, so a thumbnail that was made after an earlier
    // failure wins over the old marker.
    if (QFileInfo(cache).isFile()) {
        // A cache file that cannot be read, or that reaches the limit, is handled like an invalid
        // one: it is deleted and made again.
        const std::optional<QByteArray> bytes = readWholeSmallFile(cache, kBatchFileLimit);
        if (bytes && isValidThumbnailCache(*bytes)) {
            QFile::remove(marker);
            co_return thumbnailReply(*bytes);
        }
        log(QStringLiteral("[thumb] cache invalida (") + QString::number(QFileInfo(cache).size())
            + QStringLiteral(" B), elimino: ") + id);
        // The bad file has to go before a new one is made: writeCache keeps a file that already
        // has the name, so the bad one would stay and every request would start over.
        QFile::remove(cache);
    }
    // Spares the ffmpeg runs on a video whose copies all failed before. The marker has no expiry
    // here; it holds until it is deleted or a valid cache file turns up.
    if (QFileInfo::exists(marker))
        co_return plainReply(404, QStringLiteral("File corrotto, thumb non generabile"));

    QCoro::Task<std::vector<MediaCopyRow>> selecting
        = selectUsableCopies(m_host.catalogueDatabase(), id, CopyOrder::Thumbnail);
    const std::vector<MediaCopyRow> rows = co_await std::move(selecting);

    QString source;
    QString kind;
    if (!pathParameter.isEmpty()) {
        bool isCopy = false;
        // The path from the request is only compared with the resolved catalogue copies. It can
        // therefore pick one of them but not name some other file; a path that matches none is
        // ignored, and the rows are searched as if it had not been given.
        for (const MediaCopyRow &row : rows)
            isCopy
                = isCopy || media.resolveCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId) == pathParameter;
        if (isCopy) {
            QCoro::Task<bool> testing = fileExistsWithin(*seams, pathParameter);
            const bool exists = co_await std::move(testing);
            if (exists) {
                source = pathParameter;
                // Here the kind comes from the extension; in the search below it comes from the
                // media type in the catalogue.
                kind = thumbnailKindOfPath(source);
            }
        }
    }
    if (source.isEmpty()) {
        if (rows.empty())
            co_return plainReply(404, QStringLiteral("File non trovato"));
        // The rows are copies of one file, so the first row's media type holds for whichever copy
        // answers.
        kind = thumbnailKindOfMediaType(rows.front().mediaType);
        for (const MediaCopyRow &row : rows) {
            const QString resolved = media.resolveCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId);
            // The tests run one after another, each with the default limit of 4 seconds: three
            // copies on hung mounts can hold the request for about 12 seconds.
            QCoro::Task<bool> testing = fileExistsWithin(*seams, resolved);
            const bool exists = co_await std::move(testing);
            if (exists) {
                source = resolved;
                break;
            }
        }
        if (source.isEmpty()) {
            log(QStringLiteral("[thumb] Nessun path accessibile per ") + id + QStringLiteral(" (")
                + QString::number(rows.size()) + QStringLiteral(" copie, media=") + kind + QLatin1Char(')'));
            co_return plainReply(404, QStringLiteral("File non trovato su disco"));
        }
    }

    // Tested once more just before the work starts. A video whose disk vanished in the meantime
    // would otherwise fail in ffmpeg and leave a marker that blocks later requests.
    QCoro::Task<bool> retesting = fileExistsWithin(*seams, source);
    const bool stillThere = co_await std::move(retesting);
    if (!stillThere) {
        log(QStringLiteral("[thumb] File non trovato: ") + source);
        co_return plainReply(404, QStringLiteral("File non trovato su disco"));
    }
    if (kind == QLatin1String("audio"))
        co_return plainReply(404, QStringLiteral("Nessun thumbnail per ") + kind);
    // The time covers the cache check and the search for a copy, not the making of the thumbnail.
    log(QStringLiteral("[thumb] MISS ") + QString::number(clock().monotonicMs() - startedAt) + QStringLiteral("ms ")
        + id);
    if (kind == QLatin1String("video")) {
        QCoro::Task<ApiReply> making = makeVideoThumbnail(id, source, cache, rows);
        ApiReply reply = co_await std::move(making);
        co_return reply;
    }
    // While a thumbnail batch runs, nothing but videos is made on request, as those have branched
    // off above. No marker is written, so the same request can succeed once the batch is over.
    if (media.thumbnailBatchActive())
        co_return plainReply(404, QStringLiteral("PreGen in corso"));
    QCoro::Task<ApiReply> making = makeOtherThumbnail(source, cache);
    ApiReply reply = co_await std::move(making);
    co_return reply;
}

// Tries the chosen copy first and then the other reachable ones, so one damaged copy does not cost
// the thumbnail. The marker is written only after ffmpeg has failed on all of them.
QCoro::Task<ApiReply> MediaRoutes::makeVideoThumbnail(
    QString id, QString source, QString cache, std::vector<MediaCopyRow> rows)
{
    const std::shared_ptr<MediaRouteSeams> seams = m_seams;
    PhoneMediaHost &media = m_host.mediaHost();
    QCoro::Task<std::optional<QString>> finding = media.findFfmpeg();
    const std::optional<QString> ffmpeg = co_await std::move(finding);
    if (!ffmpeg) {
        // Without ffmpeg, Quick Look is the only way to a frame. Its failure leaves no marker, so
        // the video gets a new chance once ffmpeg is available.
        QCoro::Task<std::optional<QByteArray>> previewing = media.quickLookThumbnail(source, kThumbnailEdge);
        const std::optional<QByteArray> bytes = co_await std::move(previewing);
        if (bytes && !bytes->isEmpty()) {
            co_await writeCache(cache, *bytes);
            co_return thumbnailReply(*bytes);
        }
        log(QStringLiteral("[thumb] Quick Look fallito per video ") + source);
        co_return plainReply(404, QStringLiteral("FFmpeg non disponibile"));
    }

    QStringList candidates{source};
    for (const MediaCopyRow &row : rows) {
        const QString resolved = media.resolveCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId);
        // Two rows may resolve to the same path, and a second run on it would bring nothing new.
        // With source A and reachable rows A, B, B the candidates are A, B.
        if (resolved == source || candidates.contains(resolved))
            continue;
        QCoro::Task<bool> testing = fileExistsWithin(*seams, resolved);
        const bool exists = co_await std::move(testing);
        if (exists)
            candidates << resolved;
    }
    for (const QString &candidate : std::as_const(candidates)) {
        // The seek stands before the input, so it applies to reading the file; "-vframes 1" then
        // stops after the first frame.
        const QStringList arguments = QStringList{QStringLiteral("-ss"), QStringLiteral("0")}
            + mediaToolInput(candidate)
            + QStringList{QStringLiteral("-vframes"), QStringLiteral("1"), QStringLiteral("-vf"),
                QString::fromLatin1(ffmpegFrameScale()), QStringLiteral("-f"), QStringLiteral("image2pipe"),
                QStringLiteral("-vcodec"), QStringLiteral("mjpeg"), QStringLiteral("pipe:1")};
        // Stays empty when the run threw, which lets the log below tell an exception from a run
        // that ended badly.
        std::optional<ToolRunResult> result;
        QString failure;
        try {
            QCoro::Task<ToolRunResult> running = runProcessWithTimeout(*ffmpeg, arguments, kVideoFrameLimitMs);
            result = co_await std::move(running);
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (result && result->exitCode == 0 && !result->output.isEmpty()) {
            // Stored before the reply goes out, so that a following request for the same id can be
            // answered from the cache.
            co_await writeCache(cache, result->output);
            co_return thumbnailReply(result->output);
        }
        if (result)
            log(QStringLiteral("[thumb] Video FFmpeg fallito su ") + candidate + QStringLiteral(" (exit=")
                + QString::number(result->exitCode) + QStringLiteral("), tento altri path..."));
        else
            log(QStringLiteral("[thumb] Video FFmpeg exception su ") + candidate + QStringLiteral(": ") + failure);
    }
    const QString allFailed
        = QStringLiteral("Tutti i path falliti (") + QString::number(candidates.size()) + QStringLiteral(" tentativi)");
    log(QStringLiteral("[thumb] ") + allFailed + QStringLiteral(" per ") + id);
    // Only the existence of the marker is ever tested; its text is for a person looking into the
    // folder. If it cannot be opened, the next request simply tries all candidates again.
    QFile marker(cache + QStringLiteral(".broken"));
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        marker.write(allFailed.toUtf8());
    co_return plainReply(404, QStringLiteral("FFmpeg non disponibile"));
}

// Reverses the order used for videos: Quick Look first, ffmpeg only if that gives nothing. No
// marker is written on failure, so each new request tries again.
QCoro::Task<ApiReply> MediaRoutes::makeOtherThumbnail(QString source, QString cache)
{
    PhoneMediaHost &media = m_host.mediaHost();
    QCoro::Task<std::optional<QByteArray>> previewing = media.quickLookThumbnail(source, kThumbnailEdge);
    const std::optional<QByteArray> bytes = co_await std::move(previewing);
    if (bytes && !bytes->isEmpty()) {
        co_await writeCache(cache, *bytes);
        co_return thumbnailReply(*bytes);
    }
    try {
        QCoro::Task<std::optional<QString>> finding = media.findFfmpeg();
        const std::optional<QString> ffmpeg = co_await std::move(finding);
        if (ffmpeg) {
            const QString extension = mediaExtension(source);
            QStringList arguments = mediaToolInput(source, kMovieAndPictureFormats);
            arguments << QStringLiteral("-vframes") << QStringLiteral("1");
            // HEIC pictures get a fixed output size, the others the filter that keeps the
            // proportions.
            if (extension == QLatin1String("heic") || extension == QLatin1String("heif"))
                arguments << QStringLiteral("-update") << QStringLiteral("1") << QStringLiteral("-s")
                          << QStringLiteral("200x200");
            else
                arguments << QStringLiteral("-vf") << QString::fromLatin1(ffmpegFrameScale());
            arguments << QStringLiteral("-f") << QStringLiteral("image2pipe") << QStringLiteral("-vcodec")
                      << QStringLiteral("mjpeg") << QStringLiteral("pipe:1");
            QCoro::Task<ToolRunResult> running = runProcessWithTimeout(*ffmpeg, arguments, kToolDefaultLimitMs);
            const ToolRunResult result = co_await std::move(running);
            if (result.exitCode == 0 && !result.output.isEmpty()) {
                co_await writeCache(cache, result.output);
                co_return thumbnailReply(result.output);
            }
        }
    } catch (...) {
        // As no thumbnail.
    }
    co_return plainReply(404, QStringLiteral("Thumbnail non generabile"));
}

QCoro::Task<> MediaRoutes::writeCache(QString cache, QByteArray bytes)
{
    // Copied before the work moves to another thread, so the task there owns all it uses and never
    // touches this object.
    const SafeWriteWriter writer = m_seams->cacheWriter;
    QFuture<void> writing = QtConcurrent::run([cache, bytes, writer] {
        // The cache folder may not exist yet. If it cannot be made, the thumbnail is just not
        // stored; the caller still sends it from memory.
        if (!QDir().mkpath(QFileInfo(cache).absolutePath()))
            return;
        SafeWriteOptions options;
        options.writer = writer;
        // A name taken meanwhile keeps the other writer's file.
        safeWriteFile(SafeWriteSource::bytes(bytes), cache, options);
    });
    co_await writing;
}

// ---- "thumbnails_batch" ----

QCoro::Task<ApiReply> MediaRoutes::thumbnailsBatch(ApiRequest request)
{
    try {
        // A malformed body fails the whole request, down to a single element that is not a text.
        // An id that is refused or not cached is merely skipped.
        if (request.bodyUnreadable)
            throw std::runtime_error("request body unreadable");
        const std::string text = request.body.toStdString();
        // Parsed on a worker thread, as the list can be long. The last argument turns parse
        // exceptions off: broken JSON gives a discarded value, which is not an array and so fails
        // the next test.
        QFuture<nlohmann::json> decoding
            = QtConcurrent::run([text] { return nlohmann::json::parse(text, nullptr, false); });
        const nlohmann::json value = co_await decoding;
        if (!value.is_array())
            throw std::runtime_error("batch body is not an array");
        QStringList ids;
        for (const nlohmann::json &item : value) {
            if (!item.is_string())
                throw std::runtime_error("batch id is not a text");
            ids << QString::fromStdString(item.get<std::string>());
        }
        const QString total = QString::number(ids.size());
        log(QStringLiteral("[thumbBatch] richiesta: ") + total + QStringLiteral(" thumbnail"));
        if (m_host.homeExists())
            m_part.setPhoneStatusText(QStringLiteral("📦 Miniature: 0/") + total + QStringLiteral("..."));

        PhoneMediaHost &media = m_host.mediaHost();
        // The records follow each other without a count or an outer header, so the client learns
        // what is missing from the ids that do not appear. With no hit at all the body is empty
        // and the reply still succeeds.
        QByteArray body;
        qint64 found = 0;
        for (const QString &id : std::as_const(ids)) {
            if (!isThumbnailRouteId(id))
                continue;
            QCoro::Task<QString> locating = media.thumbnailPathFor(id);
            const QString cache = co_await std::move(locating);
            // Ids without a cache file are left out; nothing is generated in this route.
            if (!QFileInfo(cache).isFile())
                continue;
            const std::optional<QByteArray> bytes = readWholeSmallFile(cache, kBatchFileLimit);
            const std::optional<QByteArray> record = bytes ? thumbnailBatchRecord(id, *bytes) : std::nullopt;
            if (!record)
                continue;
            body += *record;
            ++found;
        }
        // The total counts every id sent, including refused and repeated ones: the same cached id
        // sent twice gives 2 of 2 and two records.
        log(QStringLiteral("[thumbBatch] ") + total + QStringLiteral(" richiesti, ") + QString::number(found)
            + QStringLiteral(" trovati in cache"));
        if (m_host.homeExists()) {
            m_part.setPhoneStatusText(QStringLiteral("📦 Miniature: ") + QString::number(found) + QLatin1Char('/')
                + total
                + (found < ids.size() ? QStringLiteral(" (alcune in generazione)") : QStringLiteral(" (tutte ok)")));
        }
        m_part.clearPhoneStatusTextAfter(kBatchStatusMs);
        // Sent without the cache header, because the answer depends on which thumbnails exist at
        // this moment.
        co_return bytesReply(body, "application/octet-stream", false);
    } catch (...) {
    }
    co_return serverErrorReply();
}

} // namespace

// Accepts an id only if it stays a single plain file name. "ab12" and "a.b" pass; "../x", ".x",
// "a/b" and the empty text do not. A null character is refused because system calls would end the
// path there.
bool isThumbnailRouteId(const QString &id)
{
    return !id.isEmpty() && !id.startsWith(QLatin1Char('.')) && !id.contains(QLatin1Char('/'))
        && !id.contains(QLatin1Char('\\')) && !id.contains(QChar(0));
}

// FF D8 are the first two bytes of every JPEG. The size is tested first, which also guarantees
// that both bytes exist.
bool isValidThumbnailCache(const QByteArray &bytes)
{
    return bytes.size() >= kMinimumCacheBytes && quint8(bytes[0]) == 0xFF && quint8(bytes[1]) == 0xD8;
}

// Looks at the text after the last dot, ignoring case: "clip.MP4" is a video. A path without a dot
// or with an unlisted extension counts as a photo, so the caller always gets a kind to work with.
QString thumbnailKindOfPath(const QString &path)
{
    static const QSet<QString> videos{QStringLiteral("3gp"), QStringLiteral("flv"), QStringLiteral("wmv"),
        QStringLiteral("m4v"), QStringLiteral("mkv"), QStringLiteral("avi"), QStringLiteral("mov"),
        QStringLiteral("mp4")};
    static const QSet<QString> audio{QStringLiteral("ogg"), QStringLiteral("aac"), QStringLiteral("wav"),
        QStringLiteral("flac"), QStringLiteral("m4a"), QStringLiteral("mp3")};
    static const QSet<QString> documents{QStringLiteral("pptx"), QStringLiteral("ppt"), QStringLiteral("xlsx"),
        QStringLiteral("xls"), QStringLiteral("docx"), QStringLiteral("doc"), QStringLiteral("pdf")};
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : path.mid(dot + 1).toLower();
    if (videos.contains(extension))
        return QStringLiteral("video");
    if (audio.contains(extension))
        return QStringLiteral("audio");
    if (documents.contains(extension))
        return QStringLiteral("document");
    return QStringLiteral("photo");
}

// A text is returned as it stands, so the result is not limited to the four kinds of
// thumbnailKindOfPath. Null counts as a photo, and a value that is neither text, null nor integer
// reaches mediaTypeName without a code.
QString thumbnailKindOfMediaType(const SqlValue &mediaType)
{
    if (mediaType.isText())
        return mediaType.text();
    if (mediaType.isNull())
        return QStringLiteral("photo");
    const std::optional<qint64> code
        = mediaType.isInteger() ? std::optional<qint64>(mediaType.integer()) : std::nullopt;
    return mediaTypeName(code);
}

// Builds one record: a byte with the name's length, the name in UTF-8, the image length in three
// bytes with the highest first, then the image. A 4-byte id with an image of 70,000 bytes gives
// 04, the id, 01 11 70 and the image, 70,008 bytes in all.
std::optional<QByteArray> thumbnailBatchRecord(const QString &id, const QByteArray &jpeg)
{
    const QByteArray name = id.toUtf8();
    // Both bounds are what the length fields can hold; a length cut to fit would shift every
    // record after it. The name is measured in UTF-8 bytes, so an accented letter counts as two.
    if (name.size() > 255 || jpeg.size() >= kBatchFileLimit)
        return std::nullopt;
    QByteArray record;
    record.reserve(1 + name.size() + 3 + jpeg.size());
    // Lengths from 128 up keep their bits in the cast, so a reader has to take this byte as
    // unsigned.
    record += char(name.size());
    record += name;
    const auto length = quint32(jpeg.size());
    record += char((length >> 16) & 0xFF);
    record += char((length >> 8) & 0xFF);
    record += char(length & 0xFF);
    record += jpeg;
    return record;
}

void installMediaRoutes(ApiRouter &router, PhoneHost &host, PhonePart &part, std::shared_ptr<MediaRouteSeams> seams)
{
    auto routes = std::make_shared<MediaRoutes>(host, part, std::move(seams));
    using Member = QCoro::Task<ApiReply> (MediaRoutes::*)(ApiRequest);
    const std::pair<ApiRoute, Member> table[] = {
        {ApiRoute::Image, &MediaRoutes::image},
        {ApiRoute::Download, &MediaRoutes::download},
        {ApiRoute::ThumbnailsBatch, &MediaRoutes::thumbnailsBatch},
        {ApiRoute::Thumbnail, &MediaRoutes::thumbnail},
    };
    for (const auto &[route, member] : table) {
        // Each slot holds its own share of the handler object, which therefore lives as long as
        // one of the slots does.
        router.setSlot(route, [routes, member](ApiRequest request) { return ((*routes).*member)(std::move(request)); });
    }
}

} // namespace corvanta
