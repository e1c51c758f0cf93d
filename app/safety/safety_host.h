#pragma once

#include <memory>

#include "core/part_host.h"

namespace corvanta {

class CatalogueDatabase;

// What the safety part needs of the program around it; the shell implements it.
class SafetyHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
};

} // namespace corvanta
