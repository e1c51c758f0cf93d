#include "search/search_part.h"

#include "search/search_host.h"

namespace corvanta {

SearchPart::SearchPart(SearchHost &host)
    : host(host)
{
}

SearchPart::~SearchPart() = default;

QCoro::Task<> SearchPart::runSearch(QString, bool, bool)
{
    co_return;
}

void SearchPart::setSearchText(const QString &text)
{
    applyChange(host, [this, &text] { m_searchController.text = text; });
}

void SearchPart::clearSearchText()
{
    applyChange(host, [this] { m_searchController.text.clear(); });
}

void SearchPart::setMediaTypeFilter(std::optional<int> filter)
{
    applyChange(host, [this, filter] { m_mediaTypeFilter = filter; });
}

void SearchPart::setTextSearchActive(bool active)
{
    applyChange(host, [this, active] { m_textSearchActive = active; });
}

} // namespace corvanta
