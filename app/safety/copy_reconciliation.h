#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

namespace corvanta {

// The device of a mount root as the copy reconciliation reads it (none when it cannot
// be read). A disk pulled mid-run, or another disk at its root, shows as another device.
using MountDeviceProbe = std::function<std::optional<dev_t>(const QString &mountRoot)>;
// Tests replace it; answers the one replaced. An empty probe restores stat().
MountDeviceProbe setMountDeviceProbe(MountDeviceProbe probe);

} // namespace corvanta
