/*
 * Holds one process-wide copy of the host's service pointers, without owning them.
 */
#include "shell/host_services.h"

namespace corvanta {
namespace {
HostServices g_services;
}

const HostServices &hostServices()
{
    return g_services;
}

void setHostServices(const HostServices &services)
{
    g_services = services;
}

} // namespace corvanta
