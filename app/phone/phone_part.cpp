#include "phone/phone_part.h"

#include "phone/phone_host.h"

namespace corvanta {

PhonePart::PhonePart(PhoneHost &host)
    : host(host)
{
}

PhonePart::~PhonePart() = default;

void PhonePart::notePhoneActivity(std::optional<qint64> nowMs)
{
    applyChange(host, [this, nowMs] { m_lastPhoneActivityAt = nowMs; });
}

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
    host.completeFirstScanDone();
    co_return;
}

} // namespace corvanta
