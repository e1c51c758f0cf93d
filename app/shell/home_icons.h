#pragma once

#include <QColor>
#include <QString>

#include "core/icon_glyphs.h"
#include "shell/theme_palette.h"

namespace corvanta {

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
