#pragma once

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The volumes work's commands behind the home screen's controls and tools menu. Until
// that work fills them in they do nothing, and a dialog answers as closed.
class VolumesCommands {
public:
    virtual ~VolumesCommands() = default;

    virtual QCoro::Task<> indexFolder() { co_return; }
    // The scan countdown dialog: true "all files", false "find new files" (also its
    // time-out), none when closed without a choice.
    virtual QCoro::Task<std::optional<bool>> showScanCountdownDialog() { co_return std::nullopt; }
    // Shows the volume manager, then refreshes pins, warnings and the volume list.
    virtual QCoro::Task<> refreshAll() { co_return; }
    virtual QCoro::Task<> offerNewDisk() { co_return; }
};

} // namespace corvanta
