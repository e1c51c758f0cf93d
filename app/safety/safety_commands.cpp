/*
 * Passes the home screen's safety commands on to the safety part, and does nothing for them when
 * there is no part. The plain commands start the part's coroutine detached, so control returns to
 * the screen without waiting for the work; the coroutine commands are awaited through to the
 * part's end. The part is held as a bare pointer and must outlive this object.
 */
#include "safety/safety_commands.h"

#include <QDesktopServices>
#include <QUrl>

#include "core/detached.h"
#include "safety/safety_part.h"

namespace corvanta {

void SafetyCommands::deleteSelectedFiles()
{
    if (m_part)
        runDetached(m_part->deleteSelectedFiles());
}

void SafetyCommands::backupAllVolumesNow(bool fullVerify)
{
    if (m_part)
        runDetached(m_part->backupAllVolumesNow(fullVerify));
}

QCoro::Task<> SafetyCommands::showVerifyDialog()
{
    if (!m_part)
        co_return;
    QCoro::Task<> opening = m_part->showVerifyDialog();
    co_await std::move(opening);
}

void SafetyCommands::makeSafe()
{
    if (m_part)
        runDetached(m_part->makeSafe());
}

QCoro::Task<> SafetyCommands::showBackupOrphanDialog()
{
    if (!m_part)
        co_return;
    QCoro::Task<> shown = m_part->showBackupOrphanDialog();
    co_await std::move(shown);
}

void SafetyCommands::dismissArchiveDiskWarning()
{
    if (m_part)
        runDetached(m_part->dismissArchiveDiskWarning());
}

void SafetyCommands::openSystemTrash()
{
    // Needs no part, so it works even where the other commands do nothing.
    QDesktopServices::openUrl(QUrl(QStringLiteral("trash:///")));
}

QCoro::Task<> SafetyCommands::acknowledgeTrashLog()
{
    if (!m_part)
        co_return;
    QCoro::Task<> acknowledged = m_part->acknowledgeTrashLog();
    co_await std::move(acknowledged);
}

} // namespace corvanta
