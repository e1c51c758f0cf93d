#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class PhonePart;

// The phone link's commands behind the tools menu. Until that work fills them in they
// do nothing.
class PhoneCommands {
public:
    // Without a part (a screen test's stand-in) pairing does nothing.
    explicit PhoneCommands(PhonePart *part = nullptr)
        : m_part(part)
    { }
    virtual ~PhoneCommands() = default;

    virtual QCoro::Task<> startPairing();
    virtual QCoro::Task<> showUsbCopyInstructions() { co_return; }
    // From the source folder (a drive's mount folder) or, without one, the device on the cable.
    virtual QCoro::Task<> importFromUsb(std::optional<QString> source = std::nullopt)
    {
        Q_UNUSED(source)
        co_return;
    }

private:
    PhonePart *m_part;
};

} // namespace corvanta
