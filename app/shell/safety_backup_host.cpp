/*
 * Carries out the requests of the backup and the mirror by passing them to the controller and its
 * volumes, phone and map parts. Most methods forward a single call. The exceptions are the
 * catalogue, which must be open, and message dialogs, which go through a presenter shared by the
 * whole process.
 */
#include "shell/safety_backup_host.h"

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "platform/desktop_services.h"
#include "safety/system_idle.h"
#include "shell/home_controller.h"
#include "volumes/disk_info.h"
#include "volumes/volume_disk_check.h"

namespace corvanta {
namespace {

SafetyBackupHost::MessagePresenter &messagePresenter()
{
    // Built on first use, so a presenter can be registered even during static initialisation.
    static SafetyBackupHost::MessagePresenter instance;
    return instance;
}

} // namespace

void SafetyBackupHost::setMessagePresenter(MessagePresenter presenter)
{
    messagePresenter() = std::move(presenter);
}

const SqlExecutor &SafetyBackupHost::catalogue() const
{
    // Throws instead of returning, since a reference cannot express "no database". The result does
    // not share ownership and lasts only as long as the database object.
    if (!m_home.catalogueDatabase())
        throw std::runtime_error("catalogo non aperto");
    return *m_home.catalogueDatabase();
}

SettingsStore *SafetyBackupHost::settings() const
{
    return m_home.settingsStore().get();
}

bool SafetyBackupHost::homeExists() const
{
    return m_home.mounted();
}

void SafetyBackupHost::requestRedraw()
{
    // The empty change requests a redraw without altering any state here.
    m_home.redraw([] {});
}

VolumeRootMap SafetyBackupHost::volumeRoots() const
{
    return m_home.volumes()._volumeRoots();
}

QCoro::Task<bool> SafetyBackupHost::isVolumeDiskMounted(Volume volume)
{
    return corvanta::isVolumeDiskMounted(m_home.volumes()._volumeRoots(), std::move(volume));
}

bool SafetyBackupHost::isPhoneSyncActive() const
{
    return m_home.isPhoneSyncActive();
}

std::optional<qint64> SafetyBackupHost::lastPhoneActivityAt() const
{
    return m_home.phone().lastPhoneActivityAt();
}

QCoro::Task<bool> SafetyBackupHost::isSystemIdle(int minutes)
{
    // The qualifier is essential: unqualified, the name would find this member and call itself
    // without end.
    return corvanta::isSystemIdle(minutes);
}

bool SafetyBackupHost::startNowRequested() const
{
    return m_home.volumes().startNowRequested();
}

void SafetyBackupHost::setStartNowRequested(bool requested)
{
    if (requested)
        m_home.volumes().requestScanStartNow();
    else
        m_home.volumes().clearStartNow();
}

void SafetyBackupHost::setPauseText(const QString &text)
{
    m_home.volumes().showPause(text);
}

void SafetyBackupHost::setHideMapWebView(bool hidden)
{
    m_home.map().setHideMapWebView(hidden);
}

QCoro::Task<std::optional<QString>> SafetyBackupHost::volumeFreeSpaceText(qint64 volumeId)
{
    return corvanta::volumeFreeSpaceText(m_home.volumes()._volumeRoots(), volumeId);
}

QCoro::Task<> SafetyBackupHost::refreshPins()
{
    return m_home.map()._refreshPinsFromDb();
}

void SafetyBackupHost::showNotice(const QString &text, qint64 durationMs)
{
    m_home.showNotice(text, durationMs);
}

QCoro::Task<> SafetyBackupHost::showMessageDialog(const QString &title, const QString &text)
{
    // With no presenter set or the window gone, the message is dropped silently. No answer from
    // the dialog reaches the caller.
    if (messagePresenter() && m_home.mounted())
        messagePresenter()(m_home.uiContext(), title, text);
    co_return;
}

void SafetyBackupHost::notify(const QString &title, const QString &body)
{
    // Without a notifier service the notification is skipped.
    if (Notifier *notifier = m_home.services().notifier)
        notifier->notify(title, body);
}

QString SafetyBackupHost::homeEnvironment() const
{
    return qEnvironmentVariable("HOME");
}

} // namespace corvanta
