#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class MapPart;

// The map work's commands (map panel, thumbnails, location browser) behind the home
// screen's controls and tools menu. Built without a map part, or until that work
// fills them in, they do nothing.
class MapCommands {
public:
    MapCommands() = default;
    explicit MapCommands(MapPart &map)
        : m_map(&map)
    { }
    virtual ~MapCommands() = default;

    virtual QCoro::Task<bool> showThumbnailConfirmDialog();
    virtual void startThumbnailRegeneration();
    virtual void preGenerateThumbnails();
    virtual void toggleMapPanel();
    virtual void fitAllPins();
    virtual void hideMapPanel();
    virtual void focusMapWebView() { }
    virtual void toggleShowOnlyUnsafe();
    virtual void showLocationBrowser() { }
    // The map's status text, none when there is nothing to say.
    virtual std::optional<QString> mapStatusText() const;

private:
    MapPart *m_map = nullptr;
};

} // namespace corvanta
