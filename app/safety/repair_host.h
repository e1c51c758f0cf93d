#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

// What make-safe, the copy reconciliation and the orphan rescue need of the program
// beyond the backup engine's host; the shell implements it, tests give their own.
class RepairHost {
public:
    virtual ~RepairHost() = default;

    // The drives found at start have been handled, so `_volumeRoots` is filled.
    virtual bool drivesInitialised() const = 0;
    // The home screen leaves its unsafe-files view (the list emptied).
    virtual void leaveUnsafeView() = 0;
    // Opens the volume manager; afterwards the pins, warnings and volumes are refreshed.
    virtual QCoro::Task<> refreshAll() = 0;
};

} // namespace corvanta
