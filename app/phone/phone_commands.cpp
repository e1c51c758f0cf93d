/*
 * Forwards each command to the phone part and awaits it, finishing at once when there is no part.
 * Nothing of this object is read once the part's task has been made.
 */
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

QCoro::Task<> PhoneCommands::showUsbCopyInstructions()
{
    if (!m_part)
        co_return;
    QCoro::Task<> showing = m_part->showUsbCopyInstructions();
    co_await std::move(showing);
}

QCoro::Task<> PhoneCommands::importFromUsb(std::optional<QString> source)
{
    if (!m_part)
        co_return;
    QCoro::Task<> importing = m_part->importFromUsb(std::move(source));
    co_await std::move(importing);
}

} // namespace corvanta
