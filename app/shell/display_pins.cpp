/*
 * Chooses which pins the file list shows and describes that choice in a short text for the log.
 * displayPinsSource picks the list, computeDisplayPins narrows a copy of it by media type, and
 * logDisplayPinsOnChange hands the text to the controller, which decides whether a line is
 * written.
 */
#include "shell/display_pins.h"

#include "core/log_service.h"
#include "map/map_pins.h"
#include "shell/home_controller.h"

namespace corvanta {

namespace {

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

const QList<MapPin> &displayPinsSource(const HomeController &homeConst)
{
    // The cast only gives access to the parts; nothing is changed through it.
    auto &home = const_cast<HomeController &>(homeConst);
    const MapPart &map = home.map();
    const bool isDefaultMode
        = !map.showOnlyUnsafe() && !home.search().textSearchActive() && !map.mapFiltered() && !map.showMapPanel();
    // An empty recent list falls back to filteredPins even in default mode.
    return isDefaultMode && !map._recentFiles().isEmpty() ? map._recentFiles() : map.filteredPins();
}

DisplayPins computeDisplayPins(const HomeController &homeConst)
{
    auto &home = const_cast<HomeController &>(homeConst);
    const MapPart &map = home.map();
    const SearchPart &search = home.search();
    DisplayPins d;
    d.isDefaultMode = !map.showOnlyUnsafe() && !search.textSearchActive() && !map.mapFiltered() && !map.showMapPanel();
    d.pins = displayPinsSource(home);
    // The kept pins go into a new list, so the controller's shared list stays untouched.
    if (search.mediaTypeFilter()) {
        const QString kind = mediaKindText(*search.mediaTypeFilter());
        QList<MapPin> kept;
        for (const MapPin &pin : std::as_const(d.pins)) {
            if (pin.mediaKind == kind)
                kept.append(pin);
        }
        d.pins = kept;
    }
    // Three pins in default mode, the first named a.jpg, give "true|3|a.jpg". A change further
    // down a list of the same length leaves the text equal, so it logs nothing.
    d.stateText = boolText(d.isDefaultMode) + QLatin1Char('|') + QString::number(d.pins.size()) + QLatin1Char('|')
        + (d.pins.isEmpty() ? QString() : d.pins.first().name);
    return d;
}

void logDisplayPinsOnChange(HomeController &home, const DisplayPins &d)
{
    if (!home.noteDisplayPinsState(d.stateText))
        return;
    const MapPart &map = home.map();
    const SearchPart &search = home.search();
    log(QStringLiteral("[displayPins] isDefaultMode=") + boolText(d.isDefaultMode) + QStringLiteral(" showOnlyUnsafe=")
        + boolText(map.showOnlyUnsafe()) + QStringLiteral(" textSearchActive=") + boolText(search.textSearchActive())
        + QStringLiteral(" mapFiltered=") + boolText(map.mapFiltered()) + QStringLiteral(" showMapPanel=")
        + boolText(map.showMapPanel()) + QStringLiteral(" recentFiles.len=")
        + QString::number(map._recentFiles().size()) + QStringLiteral(" filteredPins.len=")
        + QString::number(map.filteredPins().size()) + QStringLiteral(" displayPins.first=")
        + (d.pins.isEmpty() ? QStringLiteral("(vuoto)") : d.pins.first().name));
}

} // namespace corvanta
