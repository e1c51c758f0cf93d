/*
 * Maps each icon value to the text that stands for it, so a caller draws an icon the same way as
 * it draws any other string. The mapping is one switch with no state, so it can be called from any
 * thread and in any order. It runs one way only: two pairs of icons share a symbol, so the text
 * can't be turned back into the icon.
 */
#include "core/icon_glyphs.h"

namespace corvanta {

QString iconGlyph(HomeIcon icon)
{
    // There is no default case on purpose of checking: a compiler that warns about unhandled enum
    // values then points here when an icon is added to the header without a glyph.
    switch (icon) {
    case HomeIcon::Folder:
        // Code points above U+FFFF take two UTF-16 units, so this string has size() 2 while the
        // one for Warning has size() 1. Don't cut or index these strings by QChar.
        return QStringLiteral("\U0001F4C1");
    case HomeIcon::FolderOpen:
        return QStringLiteral("\U0001F4C2");
    case HomeIcon::Warning:
        return QStringLiteral("\u26A0");
    case HomeIcon::Backup:
        return QStringLiteral("\u21BB");
    case HomeIcon::Check:
        return QStringLiteral("\u2713");
    case HomeIcon::CheckCircle:
        return QStringLiteral("\u2714");
    case HomeIcon::Delete:
        return QStringLiteral("\U0001F5D1");
    case HomeIcon::Close:
        return QStringLiteral("\u2715");
    case HomeIcon::Chevron:
        return QStringLiteral("\u203A");
    case HomeIcon::Stop:
        return QStringLiteral("\u25A0");
    case HomeIcon::Search:
        return QStringLiteral("\U0001F50D");
    case HomeIcon::Quote:
        return QStringLiteral("\u201C");
    case HomeIcon::Grid:
        return QStringLiteral("\u25A6");
    case HomeIcon::Picture:
        return QStringLiteral("\U0001F5BC");
    case HomeIcon::Video:
        return QStringLiteral("\U0001F3A5");
    case HomeIcon::Document:
        return QStringLiteral("\U0001F4C4");
    case HomeIcon::Globe:
        return QStringLiteral("\U0001F30D");
    case HomeIcon::Compass:
        return QStringLiteral("\U0001F9ED");
    case HomeIcon::Home:
        return QStringLiteral("\u2302");
    case HomeIcon::Wrench:
        return QStringLiteral("\U0001F527");
    case HomeIcon::Gear:
        return QStringLiteral("\u2699");
    case HomeIcon::Help:
        return QStringLiteral("?");
    case HomeIcon::ArrowLeft:
        return QStringLiteral("\u2190");
    case HomeIcon::PhotoLibrary:
        // The same code point as Picture; changing one leaves the other as it was.
        return QStringLiteral("\U0001F5BC");
    case HomeIcon::SearchOff:
        return QStringLiteral("\U0001F50E");
    case HomeIcon::Shield:
        return QStringLiteral("\U0001F6E1");
    case HomeIcon::Build:
        return QStringLiteral("\U0001F6E0");
    case HomeIcon::VolumeManager:
        return QStringLiteral("\u23F2");
    case HomeIcon::Disk:
        return QStringLiteral("\U0001F4BE");
    case HomeIcon::Hourglass:
        return QStringLiteral("\u231B");
    case HomeIcon::StopSign:
        return QStringLiteral("\u26D4");
    case HomeIcon::MoveToFolder:
        return QStringLiteral("\U0001F4E5");
    case HomeIcon::Duplicates:
        return QStringLiteral("\u2750");
    case HomeIcon::Fingerprint:
        return QStringLiteral("\u2318");
    case HomeIcon::Bug:
        return QStringLiteral("\U0001F41E");
    case HomeIcon::Download:
        return QStringLiteral("\u2B07");
    case HomeIcon::Label:
        return QStringLiteral("\U0001F3F7");
    case HomeIcon::BellOff:
        return QStringLiteral("\U0001F515");
    case HomeIcon::Usb:
        return QStringLiteral("\u2B0D");
    case HomeIcon::PhoneLink:
        return QStringLiteral("\U0001F4F2");
    case HomeIcon::Play:
        return QStringLiteral("\u25B6");
    case HomeIcon::PdfDocument:
        return QStringLiteral("\U0001F4D5");
    case HomeIcon::TextDocument:
        return QStringLiteral("\U0001F4DD");
    case HomeIcon::Table:
        return QStringLiteral("\U0001F4CA");
    case HomeIcon::SlideShow:
        return QStringLiteral("\U0001F4FD");
    case HomeIcon::MusicNote:
        return QStringLiteral("\u266B");
    case HomeIcon::GenericFile:
        // The same code point as Document, so a file of no special kind looks like a plain
        // document.
        return QStringLiteral("\U0001F4C4");
    }
    // Reached only by a value outside the enumerators, such as a number cast to HomeIcon; the
    // caller then gets a null string and draws nothing.
    return {};
}

} // namespace corvanta
