/*
 * Works out where a file described by a phone's JSON lands on this computer, and normalises,
 * compares and numbers such paths. phoneFileDestination() reads kind, album, year and name, then
 * lets phoneAlbumFolder() choose the folder, which without a given root comes from
 * phoneMediaRoots(). The remaining functions work on text alone. Nothing here creates a folder or
 * checks whether a file exists, and an unusable name or album gives no destination.
 */
#include "phone/phone_destinations.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>

#include "core/path_service.h"
#include "platform/clock.h"
#include "volumes/safe_write.h"

namespace corvanta {

namespace {

QString textOf(const nlohmann::ordered_json &file, const char *key)
{
    const auto it = file.find(key);
    // A value of the wrong type counts as absent instead of throwing.
    if (it == file.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

qsizetype utf8Bytes(const QString &text)
{
    return text.toUtf8().size();
}

QString xdgFolderOr(QStandardPaths::StandardLocation location, const QString &home, const QString &fallback)
{
    const QString folder = QDir::cleanPath(QStandardPaths::writableLocation(location));
    // The closing slash keeps /home/anna from matching /home/ann. A folder outside home, such as
    // /data/pics, or home itself gives the fallback.
    const QString prefix = QDir::cleanPath(home) + QLatin1Char('/');
    if (!home.isEmpty() && folder.startsWith(prefix) && folder.size() > prefix.size())
        return folder;
    return home + QLatin1Char('/') + fallback;
}

QString localYearNow()
{
    return QString::number(QDateTime::fromMSecsSinceEpoch(clock().epochMs()).date().year());
}

} // namespace

PhoneMediaRoots phoneMediaRoots()
{
    const QString home = homeDirectory();
    return PhoneMediaRoots{
        xdgFolderOr(QStandardPaths::PicturesLocation, home, QStringLiteral("Pictures")),
        xdgFolderOr(QStandardPaths::MoviesLocation, home, QStringLiteral("Movies")),
        xdgFolderOr(QStandardPaths::MusicLocation, home, QStringLiteral("Music")),
        xdgFolderOr(QStandardPaths::DocumentsLocation, home, QStringLiteral("Documents")),
    };
}

QString phoneKindName(const nlohmann::ordered_json &file)
{
    const auto it = file.find("mediaType");
    if (it == file.end())
        return QStringLiteral("photo");
    // Text is not checked against the known kinds; without a root, phoneAlbumFolder() sends an
    // unknown one to the documents folder.
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_number_integer()) {
        switch (it->get<qint64>()) {
        case 0:
            return QStringLiteral("photo");
        case 1:
            return QStringLiteral("video");
        case 2:
            return QStringLiteral("audio");
        case 3:
            return QStringLiteral("document");
        default:
            return QStringLiteral("other");
        }
    }
    return QStringLiteral("photo");
}

bool isUsableReceivedName(const QString &name)
{
    // The length counts UTF-8 bytes, not characters: 128 times "ü" makes 256 bytes and is refused.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && utf8Bytes(name) <= kMaxNameBytes
        && !name.endsWith(QLatin1String(kSafeWriteSuffix));
}

QString sanitizeAlbumPath(const QString &album)
{
    if (album.isEmpty())
        return album;
    QStringList segments = album.split(QLatin1Char('/'));
    for (QString &segment : segments) {
        // "Trip. ." becomes "Trip", and a segment of dots alone becomes empty, which
        // phoneAlbumFolder() refuses.
        while (!segment.isEmpty() && (segment.endsWith(QLatin1Char(' ')) || segment.endsWith(QLatin1Char('.'))))
            segment.chop(1);
    }
    return segments.join(QLatin1Char('/'));
}

std::optional<QString> phoneAlbumFolder(
    const QString &kind, const QString &album, const QString &year, bool videoRoot, const std::optional<QString> &root)
{
    const QString a = sanitizeAlbumPath(album);
    // "..", ". ." sanitise to nothing: they must not fall back to the camera roll.
    if (!album.isEmpty() && a.isEmpty())
        return std::nullopt;
    if (!a.isEmpty()) {
        // Empty segments come from leading, trailing or doubled slashes and from dot segments:
        // "a/../b" was sanitised to "a//b" and ends here, so an album cannot climb out of its
        // base.
        for (const QString &segment : a.split(QLatin1Char('/'))) {
            if (segment.isEmpty() || segment.contains(QChar(0)) || utf8Bytes(segment) > kMaxNameBytes)
                return std::nullopt;
        }
    }
    const QString y = year.isEmpty() ? localYearNow() : year;
    const bool camera = a.isEmpty() || a == QLatin1String("Camera");
    const bool photo = kind == QLatin1String("photo");
    const bool video = kind == QLatin1String("video");
    const QString sep = QStringLiteral("/");
    // Below a root, photos and videos of the camera roll go by year, as in root/DCIM/Camera/2023.
    // Other files go into their album whatever their kind, or into the root itself without one.
    if (root) {
        if ((photo || video) && camera)
            return *root + QStringLiteral("/DCIM/Camera/") + y;
        if (a.isEmpty())
            return *root;
        return *root + sep + a;
    }
    const PhoneMediaRoots roots = phoneMediaRoots();
    // Camera videos share the pictures tree with the photos; only a video from a named album with
    // videoRoot set goes to the movies folder. Audio and documents ignore the album name, though a
    // bad one has already been refused above.
    if (photo || video) {
        if (camera)
            return roots.pictures + QStringLiteral("/DCIM/Camera/") + y;
        if (video && videoRoot)
            return roots.movies + sep + a;
        return roots.pictures + sep + a;
    }
    if (kind == QLatin1String("audio"))
        return roots.music;
    return roots.documents;
}

std::optional<QString> phoneFileDestination(const nlohmann::ordered_json &file)
{
    const QString kind = phoneKindName(file);
    const QString album = textOf(file, "folder");
    bool videoRoot = false;
    if (const auto it = file.find("isVideoRoot"); it != file.end() && it->is_boolean())
        videoRoot = it->get<bool>();
    QString year;
    if (const auto it = file.find("created_at"); it != file.end() && it->is_number()) {
        qint64 createdAt = 0;
        // A float is range-checked before the cast, because converting a double that does not fit
        // the integer is undefined.
        if (!it->is_number_float())
            createdAt = it->get<qint64>();
        else if (const double value = it->get<double>(); value > 0 && value < 1e17)
            createdAt = qint64(value);
        // Milliseconds since 1970, so 1700000000000 gives 2023. Zero, negative or out-of-range
        // values leave the year empty, and phoneAlbumFolder() takes the current one.
        if (createdAt >= 1)
            year = QString::number(QDateTime::fromMSecsSinceEpoch(createdAt).date().year());
    }
    const QString name = textOf(file, "name");
    if (!isUsableReceivedName(name))
        return std::nullopt;
    const std::optional<QString> folder = phoneAlbumFolder(kind, album, year, videoRoot);
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + name;
}

bool isMessagingAppFolder(const QString &path, const QString &folder)
{
    // Case is ignored, and a match anywhere in either text is enough.
    return path.toLower().contains(QLatin1String("com.whatsapp"))
        || folder.toLower().contains(QLatin1String("whatsapp"));
}

QString normalizePhonePath(const QString &path)
{
    if (path.isEmpty())
        return path;
    QString p = path;
    // Separators come first so that the prefixes below can match: "C:\sdcard\DCIM\a.jpg" turns
    // into "/sdcard/DCIM/a.jpg" and then "/DCIM/a.jpg". An empty path has already been returned as
    // it is.
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (p.size() >= 2 && p.at(1) == QLatin1Char(':'))
        p.remove(0, 2);
    for (const char *prefix : {"/storage/emulated/0", "/storage/self/primary", "/sdcard"}) {
        if (p.startsWith(QLatin1String(prefix))) {
            p.remove(0, qsizetype(qstrlen(prefix)));
            break;
        }
    }
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

bool isInAlbumFolder(const QString &path, const QString &album)
{
    if (!album.isEmpty() && album != QLatin1String("Camera")) {
        // Only the folder directly holding the file counts, with its case: ".../Trip/a.jpg" is in
        // "Trip", ".../Trip/old/a.jpg" is not.
        const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QString holder = segments.size() >= 2 ? segments.at(segments.size() - 2) : QString();
        return holder == album;
    }
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // ".../Camera/2023/a.jpg" matches, ".../Camera/a.jpg" does not. A camera folder without a year
    // after it does not end the search, as a later one may have it.
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        if (segments.at(i).compare(QLatin1String("camera"), Qt::CaseInsensitive) != 0)
            continue;
        const QString &next = segments.at(i + 1);
        const bool year = next.size() == 4 && std::all_of(next.begin(), next.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
        if (year)
            return true;
    }
    return false;
}

QString numberedName(const QString &name, int n)
{
    // "a.tar.gz" with 2 gives "a.tar (2).gz"; ".nomedia" has its only dot in front and gives
    // ".nomedia (2)".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    QString base = dot > 0 ? name.left(dot) : name;
    const QString suffix = QStringLiteral(" (%1)").arg(n) + extension;
    // The suffix is kept whole and the base gives way: " (1).jpg" takes 8 bytes and leaves 247 for
    // the base.
    const qsizetype room = kMaxNameBytes - utf8Bytes(suffix);
    while (!base.isEmpty() && utf8Bytes(base) > room) {
        // Drop whole characters: a surrogate pair goes together.
        const bool pair
            = base.size() >= 2 && base.back().isLowSurrogate() && base.at(base.size() - 2).isHighSurrogate();
        base.chop(pair ? 2 : 1);
    }
    return base + suffix;
}

} // namespace corvanta
