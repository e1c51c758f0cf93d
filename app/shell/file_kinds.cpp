/*
 * Classifies files by name alone, without opening them. Both lookups first reduce the name with
 * fileExtension, so letter case plays no part, and then consult a table of their own. The tables
 * are independent: a new document or audio extension has to go into both, or the file gets the
 * icon without the matching opening behaviour, or the reverse.
 */
#include "shell/file_kinds.h"

#include <QHash>
#include <QSet>

namespace corvanta {

QString fileExtension(const QString &name)
{
    // Only the last dot counts: "Trip.Final.MP3" gives "mp3", ".txt" gives "txt" and "notes."
    // gives an empty string. Pass a bare name, since a dot in a folder name would be taken for the
    // extension's.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? name : name.mid(dot + 1)).toLower();
}

bool isDocumentOrAudioName(const QString &name)
{
    // Built on the first call and only read afterwards. Entries must be lower case, because that
    // is how the extension arrives.
    static const QSet<QString> kinds = {
        QStringLiteral("doc"),
        QStringLiteral("docx"),
        QStringLiteral("xls"),
        QStringLiteral("xlsx"),
        QStringLiteral("ppt"),
        QStringLiteral("pptx"),
        QStringLiteral("odt"),
        QStringLiteral("ods"),
        QStringLiteral("odp"),
        QStringLiteral("txt"),
        QStringLiteral("csv"),
        QStringLiteral("mp3"),
        QStringLiteral("wav"),
        QStringLiteral("flac"),
        QStringLiteral("aac"),
        QStringLiteral("ogg"),
        QStringLiteral("m4a"),
        QStringLiteral("wma"),
        QStringLiteral("opus"),
    };
    return kinds.contains(fileExtension(name));
}

HomeIcon iconForFileName(const QString &name)
{
    static const QHash<QString, HomeIcon> icons = {
        {QStringLiteral("pdf"), HomeIcon::PdfDocument},
        {QStringLiteral("doc"), HomeIcon::TextDocument},
        {QStringLiteral("docx"), HomeIcon::TextDocument},
        {QStringLiteral("odt"), HomeIcon::TextDocument},
        {QStringLiteral("txt"), HomeIcon::TextDocument},
        {QStringLiteral("xls"), HomeIcon::Table},
        {QStringLiteral("xlsx"), HomeIcon::Table},
        {QStringLiteral("ods"), HomeIcon::Table},
        {QStringLiteral("csv"), HomeIcon::Table},
        {QStringLiteral("ppt"), HomeIcon::SlideShow},
        {QStringLiteral("pptx"), HomeIcon::SlideShow},
        {QStringLiteral("odp"), HomeIcon::SlideShow},
        {QStringLiteral("mp3"), HomeIcon::MusicNote},
        {QStringLiteral("wav"), HomeIcon::MusicNote},
        {QStringLiteral("flac"), HomeIcon::MusicNote},
        {QStringLiteral("aac"), HomeIcon::MusicNote},
        {QStringLiteral("ogg"), HomeIcon::MusicNote},
        {QStringLiteral("m4a"), HomeIcon::MusicNote},
        {QStringLiteral("wma"), HomeIcon::MusicNote},
        {QStringLiteral("opus"), HomeIcon::MusicNote},
    };
    // An extension the table lacks, the empty one included, falls back to the generic icon, so
    // callers need no check of their own.
    return icons.value(fileExtension(name), HomeIcon::GenericFile);
}

} // namespace corvanta
