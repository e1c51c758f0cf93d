#pragma once

namespace corvanta {

// The search's word dictionary; its content belongs to the search work.
class SearchDictionary final {
public:
    SearchDictionary() = default;
};

} // namespace corvanta
