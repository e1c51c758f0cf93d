#include "search/search_part.h"

namespace corvanta {

SearchPart::SearchPart(HomeController &home)
    : home(home)
{
}

SearchPart::~SearchPart() = default;

QCoro::Task<> SearchPart::runSearch(QString, bool, bool)
{
    co_return;
}

} // namespace corvanta
