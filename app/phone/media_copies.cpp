#include "phone/media_copies.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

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
        made->setMaxThreadCount(4);
        made->setExpiryTimeout(30'000);
        return made;
    }();
    return *pool;
}

// The first answer settles the race: the probe's or the limit's.
struct ExistenceRace {
    QPromise<bool> promise;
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

const QString kCopyColumns = QStringLiteral(
    "SELECT fc.path AS path, fc.volume_id AS volume_id, fv.scan_from AS scan_from, fv.root_path AS root_path, "
    "fv.label AS label, f.name AS name, f.media_type AS media_type "
    "FROM copies fc JOIN files f ON f.id = fc.file_id LEFT JOIN volumes fv ON fv.id = fc.volume_id "
    "WHERE f.hash = ? AND fc.status IN (0, 1) AND fc.path IS NOT NULL AND fc.path != '' ");

QString orderedStatement(CopyOrder order)
{
    switch (order) {
    case CopyOrder::Image:
        return kCopyColumns + QStringLiteral("ORDER BY CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END, fc.id");
    case CopyOrder::Download:
        return kCopyColumns + QStringLiteral("ORDER BY CASE WHEN fc.path LIKE ? THEN 0 ELSE 1 END, fc.id");
    case CopyOrder::Thumbnail:
        return kCopyColumns
            + QStringLiteral("ORDER BY CASE WHEN fc.volume_id IS NULL THEN 0 WHEN fv.is_backup = 0 THEN 0 ELSE 1 END, "
                             "CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END, fc.id");
    }
    return {};
}

QString orderArgument(CopyOrder order)
{
    const QString home = homeDirectory();
    if (order == CopyOrder::Download)
        return home + QLatin1Char('%');
    return home.left(1) + QLatin1Char('%');
}

} // namespace

bool isRegularFileAt(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QCoro::Task<bool> fileExistsWithin(const MediaRouteSeams &seams, QString path, qint64 limitMs)
{
    std::function<bool(const QString &)> probe = seams.fileProbe ? seams.fileProbe : isRegularFileAt;
    auto race = std::make_shared<ExistenceRace>();
    QFuture<bool> answer = race->promise.future();
    race->promise.start();
    QFuture<bool> probing = QtConcurrent::run(&existencePool(), [probe, path] {
        try {
            return probe(path);
        } catch (...) {
            return false;
        }
    });
    // Back on the event loop, where the limit settles too.
    probing.then(QtFuture::Launch::Sync, [race](bool exists) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [race, exists] { race->settle(exists); }, Qt::QueuedConnection);
    });
    Timer limit;
    limit.startSingleShot(limitMs, [race] { race->settle(false); });
    const bool exists = co_await answer;
    co_return exists;
}

std::shared_ptr<QIODevice> openServedFile(const MediaRouteSeams &seams, const QString &path)
{
    if (seams.openFile)
        return seams.openFile(path);
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
}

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
    std::vector<SqlVariable> variables{
        SqlVariable::withString(fingerprint), SqlVariable::withString(orderArgument(order))};
    QCoro::Task<std::vector<ResultRow>> selecting
        = selectRows(customSelect(*database, orderedStatement(order), std::move(variables)));
    const std::vector<ResultRow> rows = co_await std::move(selecting);
    std::vector<MediaCopyRow> out;
    out.reserve(rows.size());
    for (const ResultRow &row : rows) {
        MediaCopyRow copy;
        copy.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
        copy.volumeId = readOptionalColumn<qint64>(row, u"volume_id");
        copy.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
        copy.rootPath = readOptionalColumn<QString>(row, u"root_path");
        copy.label = readOptionalColumn<QString>(row, u"label");
        copy.name = readOptionalColumn<QString>(row, u"name");
        if (const SqlValue *value = row.find(u"media_type"))
            copy.mediaType = *value;
        out.push_back(std::move(copy));
    }
    co_return out;
}

QCoro::Task<ReachableCopy> findReachableMediaCopy(const MediaRouteSeams &seams, const PhoneMediaHost &media,
    std::vector<MediaCopyRow> rows, std::function<bool(const QString &)> testable,
    std::function<void(const QString &)> onUnreachable)
{
    ReachableCopy found;
    for (MediaCopyRow &row : rows) {
        const QString resolved = media.resolveCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId);
        bool reachable = false;
        if (testable(resolved)) {
            QCoro::Task<bool> testing = fileExistsWithin(seams, resolved);
            reachable = co_await std::move(testing);
        }
        if (reachable) {
            found.resolvedPath = resolved;
            found.row = std::move(row);
            break;
        }
        if (onUnreachable)
            onUnreachable(resolved);
        if (!found.label && row.volumeId && row.label)
            found.label = row.label;
    }
    co_return found;
}

} // namespace corvanta
