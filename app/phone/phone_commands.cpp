#include "phone/phone_commands.h"

#include "phone/phone_part.h"

namespace corvanta {

QCoro::Task<> PhoneCommands::startPairing()
{
    if (!m_part)
        co_return;
    QCoro::Task<> pairing = m_part->startPairing();
    co_await std::move(pairing);
}

} // namespace corvanta
