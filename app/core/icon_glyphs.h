#pragma once

#include <QString>

namespace corvanta {

// The program's icons, drawn as symbol glyphs of the system font so that they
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
    Play,
    // File kinds by extension.
    PdfDocument,
    TextDocument,
    Table,
    SlideShow,
    MusicNote,
    GenericFile,
};

QString iconGlyph(HomeIcon icon);

} // namespace corvanta
