#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

class SafetyPart;

// The safety work's commands (backup, mirror, integrity, trash) behind the home
// screen's controls, banners and tools menu. Until that work fills them in they do
// nothing, the deletion flows and the system Trash aside.
class SafetyCommands {
public:
    // Without a part (a screen test's stand-in) the deletion commands do nothing.
    explicit SafetyCommands(SafetyPart *part = nullptr)
        : m_part(part)
    { }
    virtual ~SafetyCommands() = default;

    virtual QCoro::Task<> findDuplicates() { co_return; }
    // Opens the verify dialog; returns once it is open.
    virtual QCoro::Task<> showVerifyDialog();
    virtual QCoro::Task<> showMirrorFoldersDialog() { co_return; }
    // The backup-now control's entries: every backup volume, quick or thorough.
    virtual void backupAllVolumesNow(bool fullVerify);
    virtual void makeSafe();
    // The selection bar's delete (the deletion work's own flow).
    virtual void deleteSelectedFiles();
    virtual void dismissArchiveDiskWarning();
    // Shows the user's Trash in the file manager (the freedesktop trash:/// here).
    virtual void openSystemTrash();
    virtual QCoro::Task<> acknowledgeTrashLog();
    virtual QCoro::Task<> showBackupOrphanDialog();

private:
    SafetyPart *m_part;
};

} // namespace corvanta
