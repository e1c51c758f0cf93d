#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The phone link's commands behind the tools menu. Until that work fills them in they
// do nothing.
class PhoneCommands {
public:
    virtual ~PhoneCommands() = default;

    virtual QCoro::Task<> startPairing() { co_return; }
    virtual QCoro::Task<> showUsbCopyInstructions() { co_return; }
    // From the source folder (a drive's mount folder) or, without one, the device on the cable.
    virtual QCoro::Task<> importFromUsb(std::optional<QString> source = std::nullopt)
    {
        Q_UNUSED(source)
        co_return;
    }
};

} // namespace corvanta
