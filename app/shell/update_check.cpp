// The release-feed check; its body comes with the update work.
#include "shell/home_controller.h"

namespace corvanta {

QCoro::Task<> HomeController::checkForUpdate(bool manual)
{
    Q_UNUSED(manual);
    co_return;
}

} // namespace corvanta
