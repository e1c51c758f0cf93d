/*
 * Sorts file extensions into photo, video, audio and document, using one ordered list per kind as
 * the source. The lists feed two views: hash sets for membership tests and one joined list that
 * keeps the order. The predicates test an extension against the sets, and the kind name is chosen
 * by asking the predicates in turn. A separate step turns a kind name into its numeric code, so a
 * path goes through extensionOfPath, then mediaKindOf, then mediaTypeCode.
 */
#include "volumes/media_kinds.h"

#include <QSet>
#include <QStringList>

namespace corvanta {
namespace {

const QStringList &photoExtensionList()
{
    // Entries must be lower case and without a dot, because lookups lower-case their argument and
    // compare it whole.
    static const QStringList list = {
        QStringLiteral("jpg"),
        QStringLiteral("jpeg"),
        QStringLiteral("jfif"),
        QStringLiteral("jps"),
        QStringLiteral("jp2"),
        QStringLiteral("j2k"),
        QStringLiteral("jpf"),
        QStringLiteral("jpx"),
        QStringLiteral("png"),
        QStringLiteral("heic"),
        QStringLiteral("heif"),
        QStringLiteral("gif"),
        QStringLiteral("webp"),
        QStringLiteral("tiff"),
        QStringLiteral("tif"),
        QStringLiteral("bmp"),
        QStringLiteral("avif"),
        QStringLiteral("cr2"),
        QStringLiteral("cr3"),
        QStringLiteral("crw"),
        QStringLiteral("nef"),
        QStringLiteral("nrw"),
        QStringLiteral("arw"),
        QStringLiteral("srf"),
        QStringLiteral("sr2"),
        QStringLiteral("dng"),
        QStringLiteral("raf"),
        QStringLiteral("orf"),
        QStringLiteral("rw2"),
        QStringLiteral("pef"),
        QStringLiteral("ptx"),
        QStringLiteral("srw"),
        QStringLiteral("x3f"),
        QStringLiteral("raw"),
        QStringLiteral("rwl"),
        QStringLiteral("dcr"),
        QStringLiteral("kdc"),
        QStringLiteral("mrw"),
        QStringLiteral("3fr"),
        QStringLiteral("fff"),
        QStringLiteral("iiq"),
        QStringLiteral("erf"),
    };
    return list;
}

const QStringList &videoExtensionList()
{
    static const QStringList list = {
        QStringLiteral("mp4"),
        QStringLiteral("mov"),
        QStringLiteral("avi"),
        QStringLiteral("mkv"),
        QStringLiteral("m4v"),
        QStringLiteral("wmv"),
        QStringLiteral("flv"),
        QStringLiteral("3gp"),
        QStringLiteral("ts"),
    };
    return list;
}

const QStringList &audioExtensionList()
{
    static const QStringList list = {
        QStringLiteral("mp3"),
        QStringLiteral("m4a"),
        QStringLiteral("opus"),
        QStringLiteral("ogg"),
        QStringLiteral("wav"),
        QStringLiteral("aac"),
        QStringLiteral("flac"),
    };
    return list;
}

const QSet<QString> &photoExtensions()
{
    // Both iterators come from the same static list, since the function returns a reference to it;
    // returning by value would pair iterators of two different lists.
    static const QSet<QString> set(photoExtensionList().begin(), photoExtensionList().end());
    return set;
}

const QSet<QString> &videoExtensions()
{
    static const QSet<QString> set(videoExtensionList().begin(), videoExtensionList().end());
    return set;
}

const QSet<QString> &audioExtensions()
{
    static const QSet<QString> set(audioExtensionList().begin(), audioExtensionList().end());
    return set;
}

} // namespace

const QStringList &mediaExtensionsInOrder()
{
    // The order is photo, video, audio, then pdf: "jpg" is at index 0, "mp4" at 42, "mp3" at 51
    // and "pdf" at 58. An extension added to an earlier list shifts the ones behind it.
    static const QStringList list
        = photoExtensionList() + videoExtensionList() + audioExtensionList() + QStringList{QStringLiteral("pdf")};
    return list;
}

bool isImageFile(const QString &extension)
{
    // "JPG" becomes "jpg" and is found, while ".jpg" with its dot matches nothing.
    return photoExtensions().contains(extension.toLower());
}
bool isVideoFile(const QString &extension)
{
    return videoExtensions().contains(extension.toLower());
}
bool isAudioFile(const QString &extension)
{
    return audioExtensions().contains(extension.toLower());
}
bool isPdfFile(const QString &extension)
{
    return extension.toLower() == QLatin1String("pdf");
}

bool isMediaFile(const QString &extension)
{
    return isImageFile(extension) || isVideoFile(extension) || isAudioFile(extension) || isPdfFile(extension);
}

QString mediaKindOf(const QString &extension)
{
    // The lists share no extension, so the order of these tests does not matter now; one added to
    // two lists would take the kind tested first.
    if (isImageFile(extension))
        return QStringLiteral("photo");
    if (isVideoFile(extension))
        return QStringLiteral("video");
    if (isAudioFile(extension))
        return QStringLiteral("audio");
    if (isPdfFile(extension))
        return QStringLiteral("document");
    return QStringLiteral("other");
}

int mediaTypeCode(const std::optional<QString> &kindName)
{
    // No value becomes an empty string, which equals none of the names below and falls through to
    // Other. "Image" is lowered to "image" and gives 0.
    const QString kind = kindName.value_or(QString()).toLower();
    if (kind == QLatin1String("photo") || kind == QLatin1String("image"))
        return int(MediaType::Photo);
    if (kind == QLatin1String("video"))
        return int(MediaType::Video);
    if (kind == QLatin1String("audio"))
        return int(MediaType::Audio);
    if (kind == QLatin1String("document") || kind == QLatin1String("pdf"))
        return int(MediaType::Document);
    return int(MediaType::Other);
}

QString extensionOfPath(const QString &path)
{
    // Folder names are searched too: "/disk.old/readme" gives "old/readme", which mediaKindOf
    // answers with "other". "a/b.tar.GZ" gives "gz", and a name ending in a dot gives an empty
    // string.
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

} // namespace corvanta
