#pragma once

#include <QString>

namespace corvanta {

// The name of the folder that directly holds the last piece of `path`: only "/"
// separates, empty pieces are dropped, and with fewer than two pieces there is none
// (""). Compared for equality by its callers, so nothing is folded or trimmed.
QString parentFolderName(const QString &path);

// A camera folder sorted by year: some piece before the last is "camera" in any case
// and the next piece is exactly four ASCII digits. Backslashes count as "/".
bool isDateFolderPath(const QString &path);

} // namespace corvanta
