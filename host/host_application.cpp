/*
 * Wraps Qt's event dispatch, so an exception that leaves a handler is logged and the event is
 * answered as not handled.
 */
#include "host/host_application.h"

#include "core/log_service.h"

namespace corvanta::host {

HostApplication::HostApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{ }

bool HostApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // std::current_exception is only set inside the catch block, so the description is made
        // here.
        LogService::logFrameworkError(describeException(std::current_exception()), currentStackTrace());
        return false;
    }
}

} // namespace corvanta::host
