/*
 * Supplies fixed colours as inline functions, each building a new opaque QColor and keeping no
 * state, so the header can be included anywhere. Widgets take the QColor itself, while style
 * sheets pass it through css() to get text.
 */
#pragma once

#include <QColor>
#include <QString>

// Every colour of the dark theme, named once; screens and style sheets take them from here.
namespace corvanta::palette {

// The application palette.
inline QColor window()
{
    // Lighter than base(): 0x30 against 0x21 in each channel.
    return QColor(0x30, 0x30, 0x30);
}
inline QColor base()
{
    return QColor(0x21, 0x21, 0x21);
}
inline QColor text()
{
    return QColor(0xff, 0xff, 0xff);
}
inline QColor toolTip()
{
    return QColor(0x61, 0x61, 0x61);
}
inline QColor button()
{
    return QColor(0x42, 0x42, 0x42);
}
inline QColor highlight()
{
    return QColor(0x90, 0xca, 0xf9);
}

// Meanings on the home screen.
inline QColor safe()
{
    return QColor(0x66, 0xbb, 0x6a);
}
inline QColor atRisk()
{
    return QColor(0xff, 0xa7, 0x26);
}
inline QColor danger()
{
    return QColor(0xef, 0x53, 0x50);
}
inline QColor neutral()
{
    return QColor(0xbd, 0xbd, 0xbd);
}
inline QColor accent()
{
    return QColor(0x64, 0xb5, 0xf6);
}
inline QColor waiting()
{
    // A yellower amber than atRisk(): green is 0xca here against 0xa7 there.
    return QColor(0xff, 0xca, 0x28);
}
inline QColor cardGround()
{
    return QColor(0x26, 0x32, 0x38);
}
inline QColor screenGround()
{
    // The darkest of three grounds; mapGround() and then cardGround() are each lighter in all
    // channels.
    return QColor(0x12, 0x16, 0x1a);
}
inline QColor mapGround()
{
    return QColor(0x1a, 0x1f, 0x24);
}

// Controls.
inline QColor controlIcon()
{
    return QColor(0xe0, 0xe0, 0xe0);
}
inline QColor quietText()
{
    return QColor(0xb0, 0xb0, 0xb0);
}
inline QColor idleIcon()
{
    return QColor(0x9e, 0x9e, 0x9e);
}
inline QColor offIcon()
{
    // The dimmest of three greys, after quietText() at 0xb0 and idleIcon() at 0x9e.
    return QColor(0x80, 0x80, 0x80);
}
inline QColor searchGround()
{
    return QColor(0x1e, 0x23, 0x28);
}
inline QColor searchBorder()
{
    return QColor(0x3a, 0x40, 0x46);
}
inline QColor usbPill()
{
    return QColor(0x7b, 0x1f, 0xa2);
}
inline QColor phonePill()
{
    return QColor(0x15, 0x65, 0xc0);
}
inline QColor thumbnailPill()
{
    return QColor(0x2e, 0x7d, 0x32);
}
// The backup-now control: no backup disk yet, nothing unsafe, files waiting.
inline QColor backupNowNoDisk()
{
    return QColor(0x4a, 0x3a, 0x1a);
}
inline QColor backupNowIdle()
{
    return QColor(0x4a, 0x4a, 0x4a);
}
inline QColor backupNowWaiting()
{
    return QColor(0x2a, 0x6a, 0x4a);
}
inline QColor selectionBar()
{
    // Equal to phonePill() but written separately, so changing one leaves the other as it was.
    return QColor(0x15, 0x65, 0xc0);
}
inline QColor trayGlyph()
{
    // Written in decimal; 230 is 0xe6.
    return QColor(230, 230, 230);
}

// "#rrggbb", for style sheets.
inline QString css(const QColor &colour)
{
    // highlight() gives "#90caf9"; name() leaves out alpha, so a translucent colour would come out
    // as opaque.
    return colour.name();
}

} // namespace corvanta::palette
