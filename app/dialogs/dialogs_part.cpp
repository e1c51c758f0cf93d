#include "dialogs/dialogs_part.h"

namespace corvanta {

DialogsPart::DialogsPart(HomeController &home)
    : home(home)
{
}

DialogsPart::~DialogsPart() = default;

QCoro::Task<bool> DialogsPart::endUserAgreement()
{
    co_return false;
}

} // namespace corvanta
