/*
 * Declares the adapter that gives the backup and the mirror their view of the controller. It holds
 * the controller by reference, so the controller must outlive it, and takes the message presenter
 * separately, which keeps widget code out of this class.
 */
#pragma once

#include <functional>

#include "safety/backup_host.h"

class QObject;

namespace corvanta {

class HomeController;

// The controller as the backup and the mirror see it.
class SafetyBackupHost final : public BackupHost {
public:
    explicit SafetyBackupHost(HomeController &home)
        : m_home(home)
    { }

    // Throws std::runtime_error when no catalogue is open, so callers need no null check but must
    // expect the exception.
    const SqlExecutor &catalogue() const override;
    // A borrowed pointer that may be null; do not delete it.
    SettingsStore *settings() const override;
    bool homeExists() const override;
    void requestRedraw() override;
    VolumeRootMap volumeRoots() const override;
    QCoro::Task<bool> isVolumeDiskMounted(Volume volume) override;
    bool isPhoneSyncActive() const override;
    std::optional<qint64> lastPhoneActivityAt() const override;
    QCoro::Task<bool> isSystemIdle(int minutes) override;
    bool startNowRequested() const override;
    void setStartNowRequested(bool requested) override;
    void setPauseText(const QString &text) override;
    void setHideMapWebView(bool hidden) override;
    QCoro::Task<std::optional<QString>> volumeFreeSpaceText(qint64 volumeId) override;
    QCoro::Task<> refreshPins() override;
    void showNotice(const QString &text, qint64 durationMs) override;
    QCoro::Task<> showMessageDialog(const QString &title, const QString &text) override;
    void notify(const QString &title, const QString &body) override;
    QString homeEnvironment() const override;

    // Shows a dialog with one "OK" button over the window; set by the screens' side.
    using MessagePresenter = std::function<void(QObject *uiContext, const QString &title, const QString &text)>;
    // Static, so one presenter serves all instances and a later call replaces the earlier one.
    static void setMessagePresenter(MessagePresenter presenter);

private:
    HomeController &m_home;
    Q_DISABLE_COPY_MOVE(SafetyBackupHost)
};

} // namespace corvanta
