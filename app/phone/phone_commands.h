#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class PhonePart;

// The phone link's commands behind the tools menu.
class PhoneCommands {
public:
    // Without a part (a screen test's stand-in) the commands do nothing.
    explicit PhoneCommands(PhonePart *part = nullptr)
        : m_part(part)
    { }
    virtual ~PhoneCommands() = default;

    virtual QCoro::Task<> startPairing();
    virtual QCoro::Task<> showUsbCopyInstructions();
    // From the source folder (a drive's mount folder) or, without one, the folder the
    // user picks after the explanation.
    virtual QCoro::Task<> importFromUsb(std::optional<QString> source = std::nullopt);

private:
    PhonePart *m_part;
};

} // namespace corvanta
