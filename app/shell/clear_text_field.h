#pragma once

#include "search/search_part.h"

namespace corvanta {

// Empties a text field's state (the search field, the file details fields); the
// widget shows it on the next redraw with the cursor at the start.
inline void clearTextField(TextFieldState &field)
{
    field.text.clear();
}

} // namespace corvanta
