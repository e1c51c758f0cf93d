/*
 * Makes JPEG thumbnails by passing files to the thumbnailer pool and, for videos, to ffmpeg. Known
 * photo extensions try the photo step first; other files, and photos that fail it, go through an
 * intermediate PNG which the photo step then reads. The resulting bytes are written to the cache
 * on another thread or returned through a temporary file. The steps signal an ordinary failure
 * with an empty optional, while makeBytes also logs standard exceptions and turns them into one.
 */
#include "map/thumbnail_makers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <qcoro/qcorofuture.h>

#include "core/log_service.h"
#include "core/media_tool_input.h"
#include "core/tool_runner.h"
#include "map/thumbnail_paths.h"
#include "volumes/media_kinds.h"

namespace corvanta {

namespace {

QString lastPathPiece(const QString &path)
{
    // Without a slash, lastIndexOf gives -1, so the piece starts at 0 and the whole string is
    // returned.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Removes a file on every way out of the scope.
class RemoveOnExit {
public:
    explicit RemoveOnExit(QByteArray path)
        : m_path(std::move(path))
    { }
    // Only the name is removed; the descriptor opened on the file is closed separately by its
    // owner.
    ~RemoveOnExit() { ::unlink(m_path.constData()); }
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;

private:
    QByteArray m_path;
};

// The write syncs the file and its folder: a slow disk must not hold the screen.
QCoro::Task<bool> writeOffTheLoop(QString destination, QByteArray bytes)
{
    // The path and the bytes are copied into the call, so the other thread does not depend on this
    // coroutine's variables.
    QFuture<bool> writing = QtConcurrent::run(writeCacheFile, destination, bytes);
    const bool written = co_await writing;
    co_return written;
}

} // namespace

bool isPhotoStepExtension(const QString &extension)
{
    static const QSet<QString> extensions{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("tif"), QStringLiteral("tiff"),
        QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp"), QStringLiteral("dng"),
        QStringLiteral("cr2"), QStringLiteral("cr3"), QStringLiteral("nef"), QStringLiteral("arw"),
        QStringLiteral("raf"), QStringLiteral("orf"), QStringLiteral("rw2")};
    // Extensions are compared in lower case and without a dot: "JPG" matches, ".jpg" does not.
    return extensions.contains(extension.toLower());
}

ThumbnailMakers::ThumbnailMakers(ThumbnailerPool &pool, FfmpegFinder findFfmpeg)
    : m_pool(pool)
    , m_findFfmpeg(std::move(findFfmpeg))
{ }

QCoro::Task<int> ThumbnailMakers::runTool(QString program, QStringList arguments)
{
    const ToolRunResult result = co_await runProcessWithTimeout(program, arguments, m_toolLimitMs);
    co_return result.exitCode;
}

QCoro::Task<std::optional<QByteArray>> ThumbnailMakers::photoStep(QString source, int size, ThumbnailerLane lane)
{
    const ThumbnailerReply reply = co_await m_pool.run(lane, QStringLiteral("photo"), source, size);
    // A reply with code 0 but no bytes is a failure too, so an empty thumbnail is not passed on.
    if (reply.code != 0 || reply.bytes.isEmpty())
        co_return std::nullopt;
    co_return reply.bytes;
}

QCoro::Task<bool> ThumbnailMakers::convertWithSips(QString source, QString destination, int size, ThumbnailerLane lane)
{
    // Nothing is caught here and the document step is not tried, unlike in makeShellThumbnail.
    const std::optional<QByteArray> bytes = co_await photoStep(source, size, lane);
    if (!bytes)
        co_return false;
    const bool written = co_await writeOffTheLoop(destination, *bytes);
    co_return written;
}

// The document step writes "<file name>.png" into a private folder, as the photo
// step then reads it.
QCoro::Task<std::optional<QByteArray>> ThumbnailMakers::quickLookStep(QString source, int size, ThumbnailerLane lane)
{
    const QString name = lastPathPiece(source);
    // The folder lives as long as this coroutine's frame, so the PNG is still there while the
    // photo step reads it. It is deleted with its content on every way out.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/corvanta_ql_XXXXXX"));
    if (!folder.isValid())
        throw std::runtime_error(folder.errorString().toStdString());
    const QString png = folder.path() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (isVideoFile(extensionOfPath(source))) {
        const std::optional<QString> ffmpeg = co_await m_findFfmpeg();
        if (ffmpeg) {
            // Fits the frame into a square without distorting it: with size 320, a 1920x1080 frame
            // becomes 320x180.
            const QString scale = QStringLiteral("scale=%1:%1:force_original_aspect_ratio=decrease").arg(size);
            const QStringList arguments
                = QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")}
                + mediaToolInput(source)
                + QStringList{QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-vf"), scale,
                    QStringLiteral("-update"), QStringLiteral("1"), QStringLiteral("-y"), png};
            // The exit code is ignored on purpose of the check below: what counts is whether a PNG
            // that is not empty was produced.
            co_await runTool(*ffmpeg, arguments);
        }
    } else {
        const ThumbnailerReply reply = co_await m_pool.run(lane, QStringLiteral("content"), source, size);
        if (reply.code == 0 && !reply.bytes.isEmpty()) {
            QFile out(png);
            if (out.open(QIODevice::WriteOnly))
                out.write(reply.bytes);
        }
    }
    // The common test for both branches. It also covers a missing ffmpeg, a failed tool run and a
    // PNG that could not be opened, since none of them leaves a usable file.
    if (!QFileInfo(png).isFile() || QFileInfo(png).size() == 0) {
        log(QStringLiteral("[ShellThumbnail] Quick Look FAIL: ") + name);
        co_return std::nullopt;
    }
    // The PNG is turned into the final bytes by the same step that handles photos, so both routes
    // deliver its output.
    const std::optional<QByteArray> bytes = co_await photoStep(png, size, lane);
    co_return bytes;
}

QCoro::Task<std::optional<QByteArray>> ThumbnailMakers::makeBytes(QString source, int size, ThumbnailerLane lane)
{
    try {
        // A photo that yields nothing falls through to the document step. An exception skips that
        // second attempt and ends in the handler below.
        if (isPhotoStepExtension(extensionOfPath(source))) {
            const std::optional<QByteArray> photo = co_await photoStep(source, size, lane);
            if (photo)
                co_return photo;
        }
        const std::optional<QByteArray> preview = co_await quickLookStep(source, size, lane);
        co_return preview;
    } catch (const std::exception &error) {
        log(QStringLiteral("[ShellThumbnail] macOS FAIL ") + lastPathPiece(source) + QStringLiteral(": ")
            + QString::fromUtf8(error.what()));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> ThumbnailMakers::makeShellThumbnail(
    QString source, QString destination, int size, ThumbnailerLane lane)
{
    const std::optional<QByteArray> bytes = co_await makeBytes(source, size, lane);
    if (!bytes)
        co_return false;
    const bool written = co_await writeOffTheLoop(destination, *bytes);
    co_return written;
}

QCoro::Task<std::optional<QByteArray>> ThumbnailMakers::quickLookThumbnail(QString path, int size)
{
    // The counter moves on before the first suspension, so overlapping calls on one object get
    // different names, starting with "corvanta_wic_0.jpg".
    const quint64 n = m_tempCounter++;
    const QByteArray temp = QFile::encodeName(
        QDir::tempPath() + QStringLiteral("/corvanta_wic_") + QString::number(n) + QStringLiteral(".jpg"));
    // The name is predictable: never write through something another user put there.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes the open fail if the name exists in any form. The call then gives up and leaves
    // that file alone.
    if (fd < 0)
        co_return std::nullopt;
    // Created only after the open succeeded, so it removes nothing but the file made by this call.
    RemoveOnExit removal(temp);
    const std::optional<QByteArray> bytes = co_await makeBytes(path, size, ThumbnailerLane::Other);
    bool written = false;
    if (bytes) {
        qsizetype done = 0;
        while (done < bytes->size()) {
            // A write may take only part of the bytes, so the loop goes on from the count already
            // done. An interrupted write is repeated; any other error, or zero, ends the loop.
            const ssize_t n = ::write(fd, bytes->constData() + done, size_t(bytes->size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        // A partly written file counts as a failure and is not read back.
        written = done == bytes->size();
    }
    ::close(fd);
    if (!written)
        co_return std::nullopt;
    QFile file(QFile::decodeName(temp));
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    // The bytes are in memory before the guard removes the file at the end of the scope.
    const QByteArray read = file.readAll();
    if (read.isEmpty())
        co_return std::nullopt;
    co_return read;
}

} // namespace corvanta
