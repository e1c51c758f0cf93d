#include "phone/cable_import.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include <sys/stat.h>

#include "phone/phone_destinations.h"
#include "volumes/content_fingerprint.h"
#include "volumes/drive_watch.h"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

// A folder holding this many numbered copies of one name has gone wrong somewhere.
constexpr int kMaxNumberedName = 10000;

const QStringList &pictureExtensions()
{
    static const QStringList list = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
        QStringLiteral(".heic"), QStringLiteral(".heif"), QStringLiteral(".tiff"), QStringLiteral(".tif"),
        QStringLiteral(".bmp"), QStringLiteral(".gif"), QStringLiteral(".webp"), QStringLiteral(".raw"),
        QStringLiteral(".cr2"), QStringLiteral(".cr3"), QStringLiteral(".nef"), QStringLiteral(".arw"),
        QStringLiteral(".orf"), QStringLiteral(".dng")};
    return list;
}

const QStringList &videoExtensions()
{
    static const QStringList list = {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".avi"),
        QStringLiteral(".mkv"), QStringLiteral(".m4v"), QStringLiteral(".wmv"), QStringLiteral(".3gp"),
        QStringLiteral(".flv"), QStringLiteral(".mpg"), QStringLiteral(".mpeg"), QStringLiteral(".ts"),
        QStringLiteral(".mts"), QStringLiteral(".m2ts")};
    return list;
}

const QStringList &documentExtensions()
{
    static const QStringList list = {QStringLiteral(".pdf"), QStringLiteral(".doc"), QStringLiteral(".docx"),
        QStringLiteral(".xls"), QStringLiteral(".xlsx"), QStringLiteral(".ppt"), QStringLiteral(".pptx"),
        QStringLiteral(".txt"), QStringLiteral(".odt"), QStringLiteral(".ods"), QStringLiteral(".odp")};
    return list;
}

std::optional<struct stat> lstatOf(const QString &path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

qint64 modifiedMs(const struct stat &info)
{
    return qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString realPathOf(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
}

// The source's fingerprint is read once, and only when a name is found taken.
class SourceContent {
public:
    explicit SourceContent(const QString &path)
        : m_path(path)
    { }

    // The file at `existing` holds these very bytes.
    bool sameAs(const QString &existing)
    {
        const std::optional<struct stat> there = lstatOf(existing);
        if (!there || !S_ISREG(there->st_mode))
            return false;
        const std::optional<struct stat> here = lstatOf(m_path);
        if (!here || here->st_size != there->st_size)
            return false;
        if (!m_fingerprint && !m_unreadable) {
            try {
                m_fingerprint = fileFingerprintSync(m_path);
            } catch (const FingerprintError &) {
                m_unreadable = true;
            }
        }
        if (!m_fingerprint)
            return false;
        try {
            return fileFingerprintSync(existing) == *m_fingerprint;
        } catch (const FingerprintError &) {
            return false;
        }
    }

private:
    QString m_path;
    std::optional<QString> m_fingerprint;
    bool m_unreadable = false;
};

} // namespace

QString usbImportFolderFor(const QString &extension)
{
    const QString ext = extension.toLower();
    if (pictureExtensions().contains(ext))
        return QStringLiteral("Pictures");
    if (videoExtensions().contains(ext))
        return QStringLiteral("Videos");
    if (documentExtensions().contains(ext))
        return QStringLiteral("Documents");
    return {};
}

QString importExtensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot).toLower();
}

bool isLibraryVolume(const Volume &volume)
{
    return !volume.ignored && !volume.isBackup && volume.scanFrom.has_value();
}

QString usbImportDestination(
    const QString &destinationRoot, const QString &subFolder, const QString &source, const QString &file)
{
    const QString prefix = source.endsWith(QLatin1Char('/')) ? source : source + QLatin1Char('/');
    const QString relative = file.startsWith(prefix) ? file.mid(prefix.size()) : QFileInfo(file).fileName();
    QString root = destinationRoot;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    if (subFolder.isEmpty())
        return root + relative;
    return root + subFolder + QLatin1Char('/') + relative;
}

QString importSubFolderUnder(const QString &destinationRoot, const QString &kindFolder)
{
    const QString root = QDir::cleanPath(destinationRoot);
    if (QFileInfo(root).fileName().compare(kindFolder, Qt::CaseInsensitive) == 0)
        return {};
    // The user's own folders may carry their language's names ("Immagini").
    const QString standard = kindFolder == QLatin1String("Videos") ? QStringLiteral("Movies") : kindFolder;
    for (const UserFolder &folder : defaultUserFolders()) {
        if (folder.englishName == standard && QDir::cleanPath(folder.path) == root)
            return {};
    }
    return kindFolder;
}

std::optional<QString> importFingerprintOf(const QString &path)
{
    try {
        return fileFingerprintSync(path);
    } catch (const FingerprintError &) {
        return std::nullopt;
    }
}

bool holdsFingerprint(const QString &path, const QString &fingerprint)
{
    const std::optional<struct stat> there = lstatOf(path);
    if (!there || !S_ISREG(there->st_mode))
        return false;
    return importFingerprintOf(path) == fingerprint;
}

bool importSourceHoldsDestination(const QString &source, const QString &destinationRoot)
{
    const QString from = withoutTrailingSlash(realPathOf(source));
    const QString to = withoutTrailingSlash(realPathOf(destinationRoot));
    if (from == QLatin1String("/"))
        return true;
    return to == from || to.startsWith(from + QLatin1Char('/'));
}

ImportListing listImportSource(const QString &source)
{
    ImportListing out;
    std::error_code error;
    const fs::path base(QFile::encodeName(source).toStdString());
    std::vector<std::string> paths;
    // Links are listed but never entered (the iterator's default).
    fs::recursive_directory_iterator it(base, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        if (status.type() == fs::file_type::regular)
            paths.push_back(it->path().native());
    }
    if (error) {
        out.error = QString::fromStdString(error.message());
        return out;
    }
    std::sort(paths.begin(), paths.end());
    out.files.reserve(paths.size());
    for (const std::string &native : paths) {
        const QByteArray bytes = QByteArray::fromStdString(native);
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder(bytes);
        ImportSourceFile file;
        file.validName = !decoder.hasError();
        const QFileInfo info(decoded);
        file.name = info.fileName();
        file.folder = info.path();
        if (file.validName)
            file.path = decoded;
        out.files.push_back(std::move(file));
    }
    return out;
}

ImportFileResult importOneFile(const QString &source, const QString &destination, const SafeWriteWriter &writer)
{
    ImportFileResult result;
    const QFileInfo target(destination);
    const QString folder = target.path();
    const QString name = target.fileName();
    std::error_code error;
    fs::create_directories(fs::path(QFile::encodeName(folder).toStdString()), error);
    if (error) {
        result.outcome = ImportFileOutcome::Stopped;
        result.error = QString::fromStdString(error.message()) + QStringLiteral(": ") + folder;
        return result;
    }

    SourceContent content(source);
    SafeWriteOptions options;
    options.writer = writer;
    for (int n = 1; n <= kMaxNumberedName; ++n) {
        const QString candidate = n == 1 ? destination : folder + QLatin1Char('/') + numberedName(name, n);
        if (lstatOf(candidate)) {
            if (content.sameAs(candidate)) {
                result.outcome = ImportFileOutcome::Skipped;
                result.finalPath = candidate;
                return result;
            }
            continue;
        }
        const SafeWriteResult written = safeWriteFile(SafeWriteSource::file(source), candidate, options);
        if (written.written()) {
            result.outcome = ImportFileOutcome::Copied;
            result.finalPath = candidate;
            return result;
        }
        if (written.status == SafeWriteStatus::NameTaken) {
            // Someone wrote this name meanwhile: judged like any name found taken.
            if (content.sameAs(candidate)) {
                result.outcome = ImportFileOutcome::Skipped;
                result.finalPath = candidate;
                return result;
            }
            continue;
        }
        result.outcome = ImportFileOutcome::Failed;
        result.error = written.error.isEmpty() ? destination : written.error;
        return result;
    }
    result.outcome = ImportFileOutcome::Failed;
    result.error = destination;
    return result;
}

int removeImportLeftovers(const QString &folder, qint64 cutoffMs)
{
    int removed = 0;
    std::error_code error;
    const fs::path base(QFile::encodeName(folder).toStdString());
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(it->path().filename().native()));
        if (!isSafeWriteTemporary(name))
            continue;
        struct stat info { };
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || modifiedMs(info) >= cutoffMs)
            continue;
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace corvanta
