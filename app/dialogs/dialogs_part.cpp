#include "dialogs/dialogs_part.h"

#include "dialogs/dialogs_host.h"

namespace corvanta {

DialogsPart::DialogsPart(DialogsHost &host)
    : host(host)
{
}

DialogsPart::~DialogsPart() = default;

QCoro::Task<bool> DialogsPart::endUserAgreement()
{
    co_return false;
}

} // namespace corvanta
