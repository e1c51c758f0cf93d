/*
 * Percent-encodes text for use in a URI: "é" becomes "%C3%A9".
 */
#include "core/uri_component.h"

namespace corvanta {

QByteArray encodeUriComponent(const QString &text)
{
    return text.toUtf8().toPercentEncoding("!~*'()");
}

} // namespace corvanta
