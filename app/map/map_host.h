#pragma once

#include <memory>

#include "core/part_host.h"

namespace corvanta {

class CatalogueDatabase;
class SqlExecutor;
class VolumesPart;

// What the map part needs of the program around it; the shell implements it. The
// search state lies above the map, so the map reads it through here.
class MapHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    virtual const VolumesPart &volumes() const = 0;
    virtual bool textSearchActive() const = 0;
    // The dashboard totals, reread after the pins.
    virtual void refreshTotals(std::shared_ptr<const SqlExecutor> db) = 0;
};

} // namespace corvanta
