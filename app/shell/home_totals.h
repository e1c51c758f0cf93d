#pragma once

#include <QtGlobal>

#include <memory>
#include <optional>

namespace corvanta {

class HomeController;
class SqlExecutor;

// The dashboard's totals.
struct HomeTotals {
    qint64 totalFiles = 0;
    qint64 copyCount = 0;
    qint64 totalBytes = 0;
    qint64 unsafeBytes = 0;
    std::optional<qint64> lastBackupAt; // epoch ms
};

// Refreshes the five dashboard totals: five selects sent at once, each stored in
// its own redraw when it answers (while the home screen exists). Returns at once.
void homeTotals(HomeController &home, std::shared_ptr<const SqlExecutor> db);

} // namespace corvanta
