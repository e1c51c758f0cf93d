#pragma once

#include <QString>

namespace corvanta {

class HomeController;

// The file leaves the unsafe-files list and both pin lists.
void removeFileFromLists(HomeController &home, const QString &hash);

} // namespace corvanta
