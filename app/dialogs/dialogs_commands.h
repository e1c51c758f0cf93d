#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The dialogs work's commands (settings, guide, log, catalogue and tags backups)
// behind the home screen's controls and tools menu. Until that work fills them in they
// do nothing, and a chooser answers as closed.
class DialogsCommands {
public:
    virtual ~DialogsCommands() = default;

    // "export", "import" or none.
    virtual QCoro::Task<std::optional<QString>> showDatabaseBackupChooser() { co_return std::nullopt; }
    virtual QCoro::Task<> exportDatabase() { co_return; }
    virtual QCoro::Task<> importDatabase() { co_return; }
    virtual QCoro::Task<std::optional<QString>> showTagsBackupChooser() { co_return std::nullopt; }
    virtual QCoro::Task<> exportTagsAndDescriptions() { co_return; }
    virtual QCoro::Task<> importTagsAndDescriptions() { co_return; }
    virtual QCoro::Task<> exportLog() { co_return; }
    virtual QCoro::Task<> showSettingsDialog() { co_return; }
    virtual QCoro::Task<> showGuideDialog() { co_return; }
};

} // namespace corvanta
