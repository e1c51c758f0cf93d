#pragma once

#include "core/part_host.h"

namespace corvanta {

// What the search part needs of the program around it; the shell implements it.
class SearchHost : public virtual PartHost {
};

} // namespace corvanta
