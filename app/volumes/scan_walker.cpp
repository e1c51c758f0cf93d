/*
 * Walks a volume's folders depth first and hands out one file path per call to next(). The open
 * folders form a stack of frames, each a sorted listing whose links are already resolved to file
 * or folder: enterFolder pushes a frame and next() consumes its entries and pops it when they run
 * out. restart() fixes the root's real path and device, against which links and folders are
 * checked, and empties the visited set. isSkippedScanPath is a separate test on the path text that
 * the walk does not apply itself.
 */
#include "volumes/scan_walker.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "core/log_service.h"

namespace corvanta {
namespace {

// Given a null buffer, realpath allocates the result, which has to go back through free. An empty
// result means the path could not be resolved, for example a missing file or a dangling link.
QByteArray realPathOf(const QByteArray &path)
{
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return {};
    QByteArray result(resolved);
    std::free(resolved);
    return result;
}

// The colon keeps the two numbers apart: device 1 with inode 23 gives "1:23" and device 12 with
// inode 3 gives "12:3", where plain joining would give "123" for both.
QByteArray folderKey(const struct stat &st)
{
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

} // namespace

QString scanErrorText(int error)
{
    return qt_error_string(error);
}

// The decoded text is thrown away; only the error flag counts. Stateless makes a sequence cut off
// at the end an error as well, instead of keeping it for a following call.
bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    Q_UNUSED(decoded);
    return !decoder.hasError();
}

bool isSkippedScanPath(const QString &absolutePath, bool skipWhatsApp)
{
    // This looks at the whole path, so a hidden folder above the scan root also rules a file out.
    // "/v/.x/a.jpg" is skipped, but "/v/a.b/c.jpg" is not, since its dot does not follow a slash.
    if (absolutePath.contains(QLatin1String("/.")) || absolutePath.contains(QLatin1String("/~")))
        return true;
    const QString lower = absolutePath.toLower();
    // The slashes limit the match to whole folder names: "/v/downloads2/a.jpg" is kept.
    if (lower.contains(QLatin1String("/downloads/")) || lower.contains(QLatin1String("/download/"))
        || lower.endsWith(QLatin1String("/downloads")) || lower.endsWith(QLatin1String("/download")))
        return true;
    if (lower.contains(QLatin1String("/pdfelement cloud/")))
        return true;
    static const QString library = QStringLiteral(".photoslibrary/");
    // The rest begins right after the library's slash: "/v/a.photoslibrary/originals/1.jpg" leaves
    // "originals/1.jpg" and is kept, while a file under "resources/" is skipped.
    if (const qsizetype at = lower.indexOf(library); at >= 0) {
        const QStringView rest = QStringView(lower).mid(at + library.size());
        if (!rest.startsWith(QLatin1String("originals/")) && !rest.startsWith(QLatin1String("masters/")))
            return true;
    }
    if (lower.contains(QLatin1String(".app/contents/")))
        return true;
    return skipWhatsApp && lower.contains(QLatin1String("/whatsapp/"));
}

ScanWalker::ScanWalker(WalkOptions options)
    : m_options(std::move(options))
{
    restart();
}

ScanWalker::~ScanWalker() = default;

// A root that does not resolve or is not a folder leaves m_rootUsable false, and next() then
// returns none at once. The root is resolved anew each time, so a restart picks up a change on
// disk.
void ScanWalker::restart()
{
    m_stack.clear();
    m_visited.clear();
    m_folderIndex = -1;
    m_folderOpen = false;
    m_rootReal = realPathOf(QFile::encodeName(m_options.scanRoot));
    struct stat st { };
    m_rootUsable = !m_rootReal.isEmpty() && ::stat(m_rootReal.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    m_rootDevice = m_rootUsable ? st.st_dev : 0;
}

bool ScanWalker::isCancelled() const
{
    return m_options.cancelled && m_options.cancelled();
}

// The added slash keeps "/vol/ab" from counting as inside "/vol/a". A root of "/" needs its own
// case because "//" would match no resolved path. An empty path, meaning unresolved, is outside.
bool ScanWalker::insideRoot(const QByteArray &realPath) const
{
    if (m_rootReal == "/")
        return realPath.startsWith('/');
    return realPath == m_rootReal || realPath.startsWith(m_rootReal + '/');
}

std::optional<QString> ScanWalker::next()
{
    if (!m_rootUsable)
        return std::nullopt;
    while (!isCancelled()) {
        if (m_stack.empty()) {
            // An empty stack with a folder still marked open means that this scan folder is used
            // up, or that it could not be entered at all.
            if (m_folderOpen) {
                log(QStringLiteral("[Scan] Walk completato: %1").arg(m_options.scanFolders.at(m_folderIndex)));
                m_folderOpen = false;
            }
            // The index starts at -1, so the first pass arrives at folder 0.
            if (++m_folderIndex >= m_options.scanFolders.size())
                return std::nullopt;
            const QString folder = m_options.scanFolders.at(m_folderIndex);
            log(QStringLiteral("[Scan] Avvio walk: %1").arg(folder));
            m_folderOpen = true;
            if (insideRoot(realPathOf(QFile::encodeName(folder))))
                enterFolder(folder);
            else
                log(QStringLiteral("[Scan] Collegamento fuori dal volume non seguito: %1").arg(folder));
            continue;
        }
        Frame &frame = m_stack.back();
        if (frame.index >= frame.entries.size()) {
            m_stack.pop_back();
            continue;
        }
        // The index moves on before a sub-folder is entered, so when that folder's frame is popped
        // this listing continues with the following entry.
        Entry entry = std::move(frame.entries[frame.index++]);
        if (!entry.isFolder)
            return entry.path;
        const QString name = entry.path.mid(entry.path.lastIndexOf(QLatin1Char('/')) + 1);
        if (acceptsSubFolder(frame, name))
            enterFolder(entry.path); // may reallocate m_stack: frame is not used after this
    }
    return std::nullopt;
}

bool ScanWalker::acceptsSubFolder(const Frame &parent, const QString &name) const
{
    // Every file below a hidden or "~" folder fails the scan's path rule anyway.
    if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('~')))
        return false;
    const QString lower = name.toLower();
    if (lower == QLatin1String("downloads") || lower == QLatin1String("download"))
        return false;
    // The comparison uses the lower-cased name, so mirrorFolderNames must hold lower-case names or
    // nothing matches.
    if (m_options.isBackup && m_options.mirrorFolderNames.contains(lower))
        return false;
    // This applies only directly below the library; deeper folders have another parent and follow
    // the ordinary rules.
    if (parent.lowerPath.endsWith(QLatin1String(".photoslibrary")))
        return lower == QLatin1String("originals") || lower == QLatin1String("masters");
    return true;
}

// The real path only decides whether the link is followed. The entry keeps the path through the
// link, so files below a linked folder are reported under the link's name.
std::optional<ScanWalker::Entry> ScanWalker::classifyLink(const QString &path) const
{
    const QByteArray real = realPathOf(QFile::encodeName(path));
    if (real.isEmpty())
        return std::nullopt; // dangling
    struct stat st { };
    if (!insideRoot(real) || ::stat(real.constData(), &st) != 0 || st.st_dev != m_rootDevice) {
        log(QStringLiteral("[Scan] Collegamento fuori dal volume non seguito: %1").arg(path));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode))
        return Entry{path, true};
    if (S_ISREG(st.st_mode))
        return Entry{path, false};
    return std::nullopt;
}

// Either pushes one complete frame or returns with the stack unchanged, so next() simply carries
// on after a folder that could not be read.
void ScanWalker::enterFolder(const QString &path)
{
    if (isCancelled())
        return;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st { };
    if (::stat(encoded.constData(), &st) != 0) {
        log(QStringLiteral("[Scan] Errore accesso %1: %2").arg(path, scanErrorText(errno)));
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    // A mount point inside the root is an ordinary folder with a path below the root; only its
    // device number gives it away.
    if (st.st_dev != m_rootDevice) {
        log(QStringLiteral("[Scan] Cartella su un altro dispositivo non seguita: %1").arg(path));
        return;
    }
    const QByteArray key = folderKey(st);
    // This also ends loops: a link leading back to a parent folder has the same device and inode,
    // and is not listed again.
    if (m_visited.contains(key))
        return;
    m_visited.insert(key);

    DIR *dir = ::opendir(encoded.constData());
    if (!dir) {
        log(QStringLiteral("[Scan] Errore accesso %1: %2").arg(path, scanErrorText(errno)));
        return;
    }
    struct Raw {
        QByteArray name;
        unsigned char type;
    };
    std::vector<Raw> raw;
    // readdir returns null both at the end and on an error, so errno is cleared beforehand.
    errno = 0;
    while (const dirent *item = ::readdir(dir)) {
        const char *name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = item->d_type;
        // Some file systems do not report a type. Not following links here keeps a link a link, so
        // that it still goes through the checks in classifyLink.
        if (type == DT_UNKNOWN) {
            struct stat entrySt { };
            if (::fstatat(::dirfd(dir), name, &entrySt, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(entrySt.st_mode) ? DT_DIR
                    : S_ISREG(entrySt.st_mode)  ? DT_REG
                    : S_ISLNK(entrySt.st_mode)  ? DT_LNK
                                                : DT_UNKNOWN;
        }
        raw.push_back({QByteArray(name), type});
    }
    // Saved at once because closedir may overwrite errno.
    const int readError = errno;
    ::closedir(dir);
    // After a read error the entries already collected are dropped, so a partial listing is never
    // walked.
    if (readError != 0) {
        log(QStringLiteral("[Scan] Errore accesso %1: %2").arg(path, scanErrorText(readError)));
        return;
    }
    // readdir gives no fixed order; sorting by bytes makes the walk repeatable. "IMG_10" comes
    // before "IMG_2", because '1' sorts before '2'.
    std::sort(raw.begin(), raw.end(), [](const Raw &a, const Raw &b) { return a.name < b.name; });

    Frame frame;
    frame.path = path;
    frame.lowerPath = path.toLower();
    frame.entries.reserve(raw.size());
    int files = 0;
    int folders = 0;
    // Avoids a double slash when the folder is "/" itself.
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    for (const Raw &item : raw) {
        if (!isValidUtf8(item.name)) {
            // Never stored mangled: a lossy decode would record a path that opens nothing.
            log(QStringLiteral("[Scan] Nome non UTF-8 saltato in %1: %2")
                    .arg(path, QString::fromLatin1(item.name.toPercentEncoding("/ "))));
            continue;
        }
        const QString full = prefix + QString::fromUtf8(item.name);
        std::optional<Entry> entry;
        if (item.type == DT_REG)
            entry = Entry{full, false};
        else if (item.type == DT_DIR)
            entry = Entry{full, true};
        else if (item.type == DT_LNK)
            entry = classifyLink(full);
        // Sockets, pipes, entries of unknown type and refused links end up here without an entry.
        if (!entry)
            continue;
        (entry->isFolder ? folders : files) += 1;
        frame.entries.push_back(std::move(*entry));
    }
    log(QStringLiteral("[Scan] Cartella %1: %2 file, %3 subdir").arg(path).arg(files).arg(folders));
    m_stack.push_back(std::move(frame));
}

} // namespace corvanta
