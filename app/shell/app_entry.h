#pragma once

#include <QStringList>

#include <qcoro/qcorotask.h>

#include "shell/host_services.h"

namespace corvanta {

// App's entry, called by the host once its application object, window and
// plug-in stand-ins exist. Completes when the root screen is attached.
QCoro::Task<> appMain(HostServices services, QStringList arguments);

} // namespace corvanta
