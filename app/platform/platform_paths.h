#pragma once

#include <QString>
#include <QStringList>

namespace corvanta::platform {

// The home folder: $HOME, or "/Users/Shared" when unset (kept from the original path rules).
QString homeDirectory();

// The application-support folder: $XDG_DATA_HOME/Corvanta, by default
// $HOME/.local/share/Corvanta. Pure text; creates nothing.
QString supportFolder();

} // namespace corvanta::platform
