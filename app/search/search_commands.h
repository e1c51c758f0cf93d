#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// The search work's commands behind the home screen's search field and filters. Until
// that work fills them in they do nothing.
class SearchCommands {
public:
    virtual ~SearchCommands() = default;

    virtual void onSearchTextChanged(const QString &) { }
    virtual void onSearchSubmitted(const QString &) { }
    virtual void toggleExactSearch() { }
    virtual void onMediaTypeFilterChanged(std::optional<int>) { }
    virtual void exportSearchResults() { }
};

} // namespace corvanta
