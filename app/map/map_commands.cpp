#include "map/map_commands.h"

#include "core/detached.h"
#include "map/map_part.h"
#include "map/thumbnail_confirm.h"

namespace corvanta {

QCoro::Task<bool> MapCommands::showThumbnailConfirmDialog()
{
    if (!m_map)
        co_return false;
    const bool confirmed = co_await buildThumbnailConfirmDialog(m_map->uiContext());
    co_return confirmed;
}

void MapCommands::startThumbnailRegeneration()
{
    if (m_map)
        runDetached(m_map->thumbnails().preGenerateThumbnails());
}

void MapCommands::preGenerateThumbnails()
{
    if (m_map)
        runDetached(m_map->thumbnails().preGenerateThumbnails());
}

} // namespace corvanta
