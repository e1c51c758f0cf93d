#pragma once

#include <memory>

#include "map/map_host.h"

namespace corvanta {

class HomeController;

// The map's view of the home controller.
std::unique_ptr<MapHost> makeShellMapHost(HomeController &home);

} // namespace corvanta
