/*
 * Builds the backup-now button and keeps its look and behaviour in step with the home state.
 * sync() reads whether a backup volume exists and how many files are unsafe, then sets colour,
 * texts and menu. The button does not watch that state itself, so sync() has to be called after a
 * change. The controller is held by reference and must outlive the button.
 */
#include "shell/backup_now_button.h"

#include <QMenu>

#include "core/detached.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/home_icons.h"
#include "texts/app_localizations.h"

namespace corvanta {

BackupNowButton::BackupNowButton(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent)
    : QToolButton(parent)
    , m_home(home)
    , m_commands(std::move(commands))
    , m_menu(new QMenu(this))
{
    setObjectName(QStringLiteral("backupNowButton"));
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setMinimumHeight(30);
    // Created without text: sync() at the end of the constructor fills both in.
    m_quick = m_menu->addAction(QString());
    m_thorough = m_menu->addAction(QString());
    connect(m_quick, &QAction::triggered, this, [this] { m_commands->safety().backupAllVolumesNow(false); });
    connect(m_thorough, &QAction::triggered, this, [this] { m_commands->safety().backupAllVolumesNow(true); });
    // Asks for the volume at the moment of the click, so a disk added since the last sync() does
    // not bring up the offer.
    connect(this, &QToolButton::clicked, this, [this] {
        if (!m_home.safety().hasBackupVolume())
            runDetached(m_commands->volumes().offerNewDisk());
    });
    sync();
}

void BackupNowButton::sync()
{
    const AppLocalizations &t = AppLocalizations::of(this);
    const bool hasDisk = m_home.safety().hasBackupVolume();
    // The missing disk wins over the count. With a disk, 0 unsafe files gives the idle colour, and
    // 1 or more keeps this one.
    QColor ground = palette::backupNowWaiting();
    if (!hasDisk)
        ground = palette::backupNowNoDisk();
    else if (m_home.map().unsafeFileCount() < 1)
        ground = palette::backupNowIdle();
    setText(iconGlyph(HomeIcon::Backup) + QLatin1Char(' ') + t.makeSafeText());
    setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border-radius: 6px; padding: 2px 8px; }"
                                 "QToolButton::menu-indicator { image: none; }")
                      .arg(palette::css(ground), palette::css(palette::text())));
    m_quick->setText(t.quickText());
    m_thorough->setText(t.thoroughText());
    if (hasDisk) {
        setMenu(m_menu);
        setPopupMode(QToolButton::InstantPopup);
        setToolTip(t.makeSafeText());
    } else {
        // Unsetting the menu does not delete it: it stays a child of the button, ready for the
        // next sync() that finds a disk.
        setMenu(nullptr);
        setPopupMode(QToolButton::DelayedPopup);
        setToolTip(QString());
    }
}

BackupNowButton *buildBackupNowButton(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent)
{
    return new BackupNowButton(home, std::move(commands), parent);
}

} // namespace corvanta
