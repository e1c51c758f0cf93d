#include "phone/phone_part.h"

#include "shell/home_controller.h"

namespace corvanta {

PhonePart::PhonePart(HomeController &home)
    : home(home)
{
}

PhonePart::~PhonePart() = default;

QCoro::Task<> PhonePart::startListeners()
{
    co_return;
}

QCoro::Task<> PhonePart::removeOrphanTransferFiles()
{
    co_return;
}

QCoro::Task<> PhonePart::showWelcomeDialog()
{
    // Until the dialog exists the welcome counts as closed at once.
    home.completeFirstScanDone();
    co_return;
}

} // namespace corvanta
