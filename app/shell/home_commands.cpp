#include "shell/home_commands.h"

#include <QDesktopServices>
#include <QUrl>

namespace corvanta {

HomeCommands::HomeCommands(HomeController &home)
    : home(home)
{
}

HomeCommands::~HomeCommands() = default;

void HomeCommands::openSystemTrash()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("trash:///")));
}

} // namespace corvanta
