#pragma once

#include <memory>

namespace corvanta {

class HomeController;
class SqlExecutor;

// Refreshes the five dashboard totals: five selects sent at once, each stored in
// its own redraw when it answers (while the home screen exists). Returns at once.
void homeTotals(HomeController &home, std::shared_ptr<const SqlExecutor> db);

} // namespace corvanta
