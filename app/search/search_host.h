#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"

namespace corvanta {

class CatalogueDatabase;
class HomeController;

// What the search needs of the home screen around it: the catalogue, the list beside
// the map and the map page, and the neighbours it hands over to. The map's fields
// change only inside stateUpdate, which notifies the screen once.
class SearchHost {
public:
    virtual ~SearchHost() = default;

    virtual std::shared_ptr<CatalogueDatabase> catalogue() const = 0;
    // The home screen still exists.
    virtual bool homeExists() const = 0;
    // Applies a change of the shown state, then one redraw while the screen exists.
    virtual void stateUpdate(const std::function<void()> &change) = 0;

    // The list beside the map and the map panel (inside stateUpdate).
    virtual bool mapPanelShown() const = 0;
    virtual void hideMapPanel() = 0;
    virtual void setListPins(const QList<MapPin> &pins, bool mapFiltered) = 0;
    virtual void suppressNextMapMove() = 0;
    virtual void runMapScript(const QString &script) = 0;
    virtual QCoro::Task<> refreshPinsFromDb() = 0;

    virtual bool browserOpen() const = 0;
    virtual void focusMapWebView() = 0;
    virtual QCoro::Task<> prepareForAction() = 0;
    virtual void onDialogClosed() = 0;
    virtual QCoro::Task<> cleanupPhantomRecords() = 0;
    // Started without waiting; it stops itself once `searchGeneration` moves on.
    virtual void mergePlaceResults(const QString &query, qint64 generation, const QList<MapPin> &gps) = 0;
    virtual void showUnsafeFiles() = 0;

    // The absolute path of a stored copy (the volume roots the controller knows).
    virtual QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
                                    const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const = 0;
    virtual QString homeDirectory() const = 0;
};

// The host over the home controller, the one the program uses.
std::unique_ptr<SearchHost> makeControllerSearchHost(HomeController &home);

} // namespace corvanta
