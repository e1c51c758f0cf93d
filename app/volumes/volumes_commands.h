#pragma once

#include <optional>

#include <qcoro/qcorotask.h>

#include "volumes/volumes_part.h"

namespace corvanta {

// The volumes work's commands behind the home screen's controls and tools menu. Those
// not filled in yet do nothing, and a dialog answers as closed.
class VolumesCommands {
public:
    // Without a part the commands that act on it do nothing.
    explicit VolumesCommands(VolumesPart *part = nullptr)
        : m_part(part)
    { }
    virtual ~VolumesCommands() = default;

    virtual QCoro::Task<> indexFolder()
    {
        if (m_part)
            return m_part->indexFolder();
        return []() -> QCoro::Task<> { co_return; }();
    }
    // The scan countdown dialog: true "all files", false "find new files" (also its
    // time-out), none when closed without a choice.
    virtual QCoro::Task<std::optional<bool>> showScanCountdownDialog() { co_return std::nullopt; }
    // Shows the volume manager, then refreshes pins, warnings and the volume list.
    virtual QCoro::Task<> refreshAll() { co_return; }
    virtual QCoro::Task<> offerNewDisk() { co_return; }

private:
    VolumesPart *m_part;
};

} // namespace corvanta
