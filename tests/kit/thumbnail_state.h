#pragma once

#include <QString>

#include <optional>

#include "map/thumbnails.h"

namespace corvanta {

// Puts a thumbnail service's state into the shape a screen test needs.
struct ThumbnailServiceProbe {
    static void setRunning(ThumbnailService &s, bool running) { s.m_thumbnailsRunning = running; }
    static void setCountdown(ThumbnailService &s, int seconds) { s.m_thumbnailCountdown = seconds; }
    static void setStatusText(ThumbnailService &s, std::optional<QString> text)
    {
        s.m_thumbnailStatusText = std::move(text);
    }
};

} // namespace corvanta
