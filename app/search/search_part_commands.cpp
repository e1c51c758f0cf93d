/*
 * Passes each command straight to the search part, running its two coroutines detached, so no
 * caller awaits their end.
 */
#include "search/search_part_commands.h"

#include "core/detached.h"
#include "search/search_part.h"

namespace corvanta {

void SearchPartCommands::onSearchTextChanged(const QString &text)
{
    m_part.onSearchTextChanged(text);
}

void SearchPartCommands::onSearchSubmitted(const QString &text)
{
    // The coroutine takes the text by value, so it may outlive the caller's string.
    runDetached(m_part.onSearchSubmitted(text));
}

void SearchPartCommands::toggleExactSearch()
{
    m_part.toggleExactSearch();
}

void SearchPartCommands::onMediaTypeFilterChanged(std::optional<int> code)
{
    m_part.onMediaTypeFilterChanged(code);
}

void SearchPartCommands::exportSearchResults()
{
    runDetached(m_part.exportSearchResults());
}

} // namespace corvanta
