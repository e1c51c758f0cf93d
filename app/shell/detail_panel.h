#pragma once

#include <memory>

#include "dialogs/file_details.h"
#include "dialogs/file_details_host.h"

namespace corvanta {

class HomeController;

// Built on every redraw while a file is shown; it holds the two neighbours, not the list.
DetailPanel buildDetailPanel(HomeController &home, const MapPin &shown);

// The controller as the file details panel sees it: notices, the system opener and
// the thumbnail makers.
std::unique_ptr<FileDetailsHost> makeFileDetailsHost(HomeController &home);

} // namespace corvanta
