#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

// The safety work's commands (backup, mirror, integrity, trash) behind the home
// screen's controls, banners and tools menu. Until that work fills them in they do
// nothing, the system Trash aside.
class SafetyCommands {
public:
    virtual ~SafetyCommands() = default;

    virtual QCoro::Task<> findDuplicates() { co_return; }
    virtual QCoro::Task<> showVerifyDialog() { co_return; }
    virtual QCoro::Task<> showMirrorFoldersDialog() { co_return; }
    virtual void backupNow() {}
    virtual void makeSafe() {}
    virtual void deleteSelectedFiles() {}
    virtual void dismissArchiveDiskWarning() {}
    // Shows the user's Trash in the file manager (the freedesktop trash:/// here).
    virtual void openSystemTrash();
    virtual QCoro::Task<> acknowledgeTrashLog() { co_return; }
    virtual QCoro::Task<> showBackupOrphanDialog() { co_return; }
};

} // namespace corvanta
