/*
 * Cuts the middle out of long text: 41 units, one ellipsis and 28 units make exactly 70.
 */
#include "core/ellipsize_middle.h"

namespace corvanta {

QString ellipsizeMiddle(const QString &text)
{
    constexpr qsizetype kMax = 70;
    constexpr qsizetype kHead = 41;
    constexpr qsizetype kTail = 28;
    if (text.size() <= kMax)
        return text;
    return text.left(kHead) + QChar(0x2026) + text.right(kTail);
}

} // namespace corvanta
