#include "shell/home_commands.h"

#include <QDesktopServices>
#include <QUrl>

#include "map/thumbnail_confirm.h"
#include "shell/detached.h"
#include "shell/home_controller.h"

namespace corvanta {

HomeCommands::HomeCommands(HomeController &home)
    : home(home)
{
}

HomeCommands::~HomeCommands() = default;

QCoro::Task<bool> HomeCommands::showThumbnailConfirmDialog()
{
    const bool confirmed = co_await buildThumbnailConfirmDialog(home.uiContext.data());
    co_return confirmed;
}

void HomeCommands::startThumbnailRegeneration()
{
    runDetached(home.map().thumbnails().preGenerateThumbnails());
}

void HomeCommands::preGenerateThumbnails()
{
    runDetached(home.map().thumbnails().preGenerateThumbnails());
}

void HomeCommands::openSystemTrash()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("trash:///")));
}

} // namespace corvanta
