#include "safety/repair_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "catalogue/query.h"
#include "core/path_service.h"
#include "safety/backup_host.h"
#include "safety/backup_paths.h"

namespace corvanta {

QString storedCopyPath(const QString &absolute, const std::optional<QString> &scanFrom)
{
    return scanFrom && !scanFrom->isEmpty() ? relativeToRoot(absolute, *scanFrom) : absolute;
}

bool isAtOrBelowFolder(const QString &path, const QString &folder)
{
    return QDir::cleanPath(path) == QDir::cleanPath(folder) || isBelowRoot(path, folder);
}

QCoro::Task<> recordBackupCopy(
    const SqlExecutor &catalogue, qint64 fileId, qint64 volumeId, bool onBackupVolume, QString storedPath)
{
    QCoro::Task<> writing = executeSql(catalogue,
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?) "
                       "ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = excluded.status, "
                       "volume_id = excluded.volume_id"),
        sqlArgs(fileId, QString::number(volumeId), storedPath, qint64(onBackupVolume ? 0 : 1), volumeId));
    co_await std::move(writing);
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
    if (m_context)
        m_host.setHideMapWebView(false);
}

QHash<QString, QStringList> indexNamesBelow(const QString &folder)
{
    namespace fs = std::filesystem;
    QHash<QString, QStringList> index;
    const QByteArray native = QFile::encodeName(folder);
    struct stat top { };
    if (::stat(native.constData(), &top) != 0)
        return index;
    std::error_code error;
    fs::recursive_directory_iterator it(
        fs::path(native.toStdString()), fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code typeError;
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
        const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
        index[path.mid(cut + 1)].append(path);
    }
    return index;
}

bool isCameraName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^(IMG|VID|DSC|DCIM|MOV|MVI)_\\d{6,}"));
    return pattern.match(name).hasMatch();
}

} // namespace corvanta
