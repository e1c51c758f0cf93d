#pragma once

#include <QList>
#include <QString>

#include "map/map_pin.h"

namespace corvanta {

class HomeController;

// What the file list pane shows, derived afresh on every build.
struct DisplayPins {
    bool isDefaultMode = false;
    QList<MapPin> pins;
    // isDefaultMode|count|first name: the text the log de-duplicates on.
    QString stateText;
};

DisplayPins computeDisplayPins(const HomeController &home);
// The list the display pins are taken from before the media filter (the same shared
// list until the part replaces it).
const QList<MapPin> &displayPinsSource(const HomeController &home);

// Writes the "[displayPins]" line once per change of the state text.
void logDisplayPinsOnChange(HomeController &home, const DisplayPins &display);

} // namespace corvanta
