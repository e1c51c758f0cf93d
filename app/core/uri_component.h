#pragma once

#include <QByteArray>
#include <QString>

namespace corvanta {

// The page script's encodeURIComponent: UTF-8, everything but letters, digits and
// "-_.!~*'()" percent-encoded.
QByteArray encodeUriComponent(const QString &text);

} // namespace corvanta
