#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class HomeController;

// The operations of other subsystems that the home screen's controls, banners and
// tools menu hand over to. Each owning subsystem overrides its entries (or the lead
// points them at its part); until then an entry does nothing, and a dialog answers
// as closed without a choice.
class HomeCommands {
    Q_DISABLE_COPY_MOVE(HomeCommands)
public:
    explicit HomeCommands(HomeController &home);
    virtual ~HomeCommands();

    // Tools menu.
    virtual QCoro::Task<> startPairing() { co_return; }
    virtual QCoro::Task<> showUsbCopyInstructions() { co_return; }
    virtual QCoro::Task<> importFromUsb() { co_return; }
    virtual QCoro::Task<> indexFolder() { co_return; }
    // The scan countdown dialog: true "all files", false "find new files" (also its
    // time-out), none when closed without a choice.
    virtual QCoro::Task<std::optional<bool>> showScanCountdownDialog() { co_return std::nullopt; }
    virtual QCoro::Task<bool> showThumbnailConfirmDialog() { co_return false; }
    virtual void startThumbnailRegeneration() {}
    // "export", "import" or none.
    virtual QCoro::Task<std::optional<QString>> showDatabaseBackupChooser() { co_return std::nullopt; }
    virtual QCoro::Task<> exportDatabase() { co_return; }
    virtual QCoro::Task<> importDatabase() { co_return; }
    virtual QCoro::Task<std::optional<QString>> showTagsBackupChooser();
    virtual QCoro::Task<> exportTagsAndDescriptions();
    virtual QCoro::Task<> importTagsAndDescriptions();
    virtual QCoro::Task<> findDuplicates() { co_return; }
    virtual QCoro::Task<> showVerifyDialog() { co_return; }
    virtual QCoro::Task<> exportLog() { co_return; }
    virtual QCoro::Task<> showMirrorFoldersDialog() { co_return; }
    // Shows the volume manager, then refreshes pins, warnings and the volume list.
    virtual QCoro::Task<> refreshAll() { co_return; }

    // Control panel.
    virtual void onSearchTextChanged(const QString &) {}
    virtual void onSearchSubmitted(const QString &) {}
    virtual void toggleExactSearch() {}
    virtual void onMediaTypeFilterChanged(std::optional<int>) {}
    virtual void toggleMapPanel() {}
    virtual void fitAllPins() {}
    virtual void hideMapPanel() {}
    virtual void exportSearchResults() {}
    virtual void showLocationBrowser() {}
    virtual void focusMapWebView() {}
    virtual QCoro::Task<> showSettingsDialog() { co_return; }
    virtual QCoro::Task<> showGuideDialog() { co_return; }
    virtual void preGenerateThumbnails() {}
    virtual void backupNow() {}

    // Dashboard, list pane and banners.
    virtual void toggleShowOnlyUnsafe() {}
    virtual void makeSafe() {}
    virtual void clearFileSelection() {}
    virtual void deleteSelectedFiles() {}
    virtual QCoro::Task<> offerNewDisk() { co_return; }
    virtual void dismissArchiveDiskWarning() {}
    // Shows the user's Trash in the file manager (the freedesktop trash:/// here).
    virtual void openSystemTrash();
    virtual QCoro::Task<> acknowledgeTrashLog() { co_return; }
    virtual QCoro::Task<> showBackupOrphanDialog() { co_return; }
    // The map's status text, none when there is nothing to say.
    virtual std::optional<QString> mapStatusText() const { return std::nullopt; }

protected:
    HomeController &home;
};

} // namespace corvanta
