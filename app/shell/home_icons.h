#pragma once

#include <QColor>
#include <QString>

#include "shell/theme_palette.h"

namespace corvanta {

// The home screen's icons, drawn as symbol glyphs of the system font so that they
// take any colour and need no image files.
enum class HomeIcon {
    Folder,
    FolderOpen,
    Warning,
    Backup,
    Check,
    CheckCircle,
    Delete,
    Close,
    Chevron,
    Stop,
    Search,
    Quote,
    Grid,
    Picture,
    Video,
    Document,
    Globe,
    Compass,
    Home,
    Wrench,
    Gear,
    Help,
    ArrowLeft,
    PhotoLibrary,
    SearchOff,
    Shield,
    Build,
    VolumeManager,
    Disk,
    Hourglass,
    StopSign,
    MoveToFolder,
    Duplicates,
    Fingerprint,
    Bug,
    Download,
    Label,
    BellOff,
    Usb,
    PhoneLink,
    // File kinds by extension.
    PdfDocument,
    TextDocument,
    Table,
    SlideShow,
    MusicNote,
    GenericFile,
};

QString iconGlyph(HomeIcon icon);

// The colours of the safety meanings on the dark screen, from the theme's palette.
namespace homeColours {
inline QColor green()
{
    return palette::safe();
}
inline QColor orange()
{
    return palette::atRisk();
}
inline QColor red()
{
    return palette::danger();
}
inline QColor grey()
{
    return palette::neutral();
}
inline QColor accent()
{
    return palette::accent();
}
inline QColor amber()
{
    return palette::waiting();
}
inline QColor cardGround()
{
    return palette::cardGround();
}
inline QColor screenGround()
{
    return palette::screenGround();
}
} // namespace homeColours

} // namespace corvanta
