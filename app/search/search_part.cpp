#include "search/search_part.h"

namespace corvanta {

SearchPart::SearchPart(HomeController &home)
    : home(home)
{
}

SearchPart::~SearchPart() = default;

} // namespace corvanta
