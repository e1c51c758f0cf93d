#pragma once

#include "search/search_commands.h"

namespace corvanta {

class SearchPart;

// The search field's and filters' commands, handed to the search part.
class SearchPartCommands : public SearchCommands {
public:
    explicit SearchPartCommands(SearchPart &part)
        : m_part(part)
    { }

    void onSearchTextChanged(const QString &text) override;
    void onSearchSubmitted(const QString &text) override;
    void toggleExactSearch() override;
    void onMediaTypeFilterChanged(std::optional<int> code) override;
    void exportSearchResults() override;

private:
    SearchPart &m_part;
};

} // namespace corvanta
