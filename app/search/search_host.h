#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"
#include "map/map_pin.h"

namespace corvanta {

class CatalogueDatabase;
class MapPart;

// What the search part needs of the program around it; the shell implements it: the
// catalogue, the map part whose list and page it fills, and the neighbours it hands
// over to.
class SearchHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    virtual MapPart &mapPart() = 0;
    // Runs a script on the map page.
    virtual void runMapScript(const QString &script) = 0;
    virtual QCoro::Task<> refreshPinsFromDb() = 0;

    virtual bool browserOpen() const = 0;
    virtual void focusMapWebView() = 0;
    virtual QCoro::Task<> prepareForSearchAction() = 0;
    virtual void onDialogClosed() = 0;
    virtual QCoro::Task<> cleanupPhantomRecords() = 0;
    // Started without waiting; it stops itself once `searchGeneration` moves on.
    virtual void mergePlaceResults(const QString &query, qint64 generation, const QList<MapPin> &gps) = 0;
    // A floating notice over the home screen for durationMs.
    virtual void showNotice(const QString &text, qint64 durationMs) = 0;

    // The absolute path of a stored copy (the volume roots the controller knows).
    virtual QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const = 0;
    virtual QString homeDirectory() const = 0;
};

} // namespace corvanta
