#pragma once

#include <QColor>
#include <QString>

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
};

QString iconGlyph(HomeIcon icon);

// The colours of the safety meanings on the dark screen.
namespace homeColours {
inline QColor green() { return QColor(0x66, 0xbb, 0x6a); }
inline QColor orange() { return QColor(0xff, 0xa7, 0x26); }
inline QColor red() { return QColor(0xef, 0x53, 0x50); }
inline QColor grey() { return QColor(0xbd, 0xbd, 0xbd); }
inline QColor accent() { return QColor(0x64, 0xb5, 0xf6); }
inline QColor amber() { return QColor(0xff, 0xca, 0x28); }
inline QColor cardGround() { return QColor(0x26, 0x32, 0x38); }
inline QColor screenGround() { return QColor(0x12, 0x16, 0x1a); }
} // namespace homeColours

} // namespace corvanta
