/*
 * Hands the home screen's map commands to the map part, or does nothing when there is none. Work
 * that is a coroutine is started detached, so the control that asked for it does not wait and
 * learns no outcome. The confirmation dialog is the exception: its answer is awaited and returned,
 * false without a map part.
 */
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

void MapCommands::toggleMapPanel()
{
    if (m_map)
        runDetached(m_map->toggleMapPanel());
}

void MapCommands::fitAllPins()
{
    if (m_map)
        m_map->fitAllPins();
}

void MapCommands::hideMapPanel()
{
    if (m_map)
        runDetached(m_map->hideMapPanel());
}

void MapCommands::toggleShowOnlyUnsafe()
{
    if (m_map)
        runDetached(m_map->toggleShowOnlyUnsafe());
}

std::optional<QString> MapCommands::mapStatusText() const
{
    return m_map ? m_map->mapStatusText() : std::nullopt;
}

void MapCommands::preGenerateThumbnails()
{
    if (m_map)
        runDetached(m_map->thumbnails().preGenerateThumbnails());
}

} // namespace corvanta
