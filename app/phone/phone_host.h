#pragma once

#include <memory>

#include "core/part_host.h"

namespace corvanta {

class CatalogueDatabase;

// What the phone part needs of the program around it; the shell implements it.
class PhoneHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    // The first-run welcome is over: the start-up may go on.
    virtual void completeFirstScanDone() = 0;
};

} // namespace corvanta
