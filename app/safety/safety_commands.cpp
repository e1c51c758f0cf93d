#include "safety/safety_commands.h"

#include <QDesktopServices>
#include <QUrl>

namespace corvanta {

void SafetyCommands::openSystemTrash()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("trash:///")));
}

} // namespace corvanta
