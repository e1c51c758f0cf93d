#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

// The phone link's commands behind the tools menu. Until that work fills them in they
// do nothing.
class PhoneCommands {
public:
    virtual ~PhoneCommands() = default;

    virtual QCoro::Task<> startPairing() { co_return; }
    virtual QCoro::Task<> showUsbCopyInstructions() { co_return; }
    virtual QCoro::Task<> importFromUsb() { co_return; }
};

} // namespace corvanta
