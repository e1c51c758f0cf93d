/*
 * Fills three cards with file totals, the unsafe count and the age of the last backup. One
 * function reads the controller afresh and rewrites each card's icon, colour, texts and tap action
 * together, so nothing is cached between calls. The constructor and a language change both run it,
 * and taps go out through the shared commands.
 */
#include "shell/dashboard.h"

#include <QEvent>
#include <QHBoxLayout>

#include "core/detached.h"
#include "core/format_bytes.h"
#include "platform/clock.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/last_backup_age.h"
#include "shell/small_elements.h"
#include "texts/app_localizations.h"

namespace corvanta {

StatCardsRow::StatCardsRow(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
    , m_commands(std::move(commands))
    , m_files(new StatCard(HomeIcon::Folder, homeColours::grey(), QString(), QString(), {}, this))
    , m_safety(new StatCard(HomeIcon::Warning, homeColours::green(), QString(), QString(), {}, this))
    , m_lastBackup(new StatCard(HomeIcon::Backup, homeColours::grey(), QString(), QString(), {}, this))
{
    setObjectName(QStringLiteral("StatCardsRow"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    for (StatCard *card : {m_files, m_safety, m_lastBackup})
        row->addWidget(card, 1);
    sync();
}

// The card texts are stored already translated, so a language change has to run sync() again to
// replace them.
void StatCardsRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        sync();
    QWidget::changeEvent(event);
}

void StatCardsRow::sync()
{
    const AppLocalizations &t = AppLocalizations::of(this);
    HomeController &h = m_home;
    // The tap handlers capture this shared pointer by value, which keeps the commands alive
    // without capturing the row.
    std::shared_ptr<HomeCommands> commands = m_commands;

    m_files->setFields(HomeIcon::Folder, homeColours::grey(), t.filesInLocationsText(h.totalFiles(), h.copyCount()),
        formatBytes(h.totalBytes()), {});

    // With 0 unsafe files the card is green with a tick and has an empty action; with 3 it turns
    // orange, shows their size and toggles the unsafe-only view.
    const qint64 unsafe = h.map().unsafeFileCount();
    if (unsafe < 1) {
        m_safety->setFields(HomeIcon::Warning, homeColours::green(), t.allSafeText(), QStringLiteral("✓"), {});
    } else {
        m_safety->setFields(HomeIcon::Warning, homeColours::orange(), t.atRiskCountText(unsafe),
            formatBytes(h.unsafeBytes()), [commands] { commands->map().toggleShowOnlyUnsafe(); });
    }

    // Without a previous backup a tap offers a new disk, otherwise it refreshes all volumes.
    std::function<void()> backupTap;
    if (!h.lastBackupAt())
        backupTap = [commands] { runDetached(commands->volumes().offerNewDisk()); };
    else
        backupTap = [commands] { runDetached(commands->volumes().refreshAll()); };
    m_lastBackup->setFields(HomeIcon::Backup, homeColours::grey(), t.lastBackupText(),
        lastBackupAgeText(t, h.lastBackupAt(), clock().epochMs()), std::move(backupTap));
}

} // namespace corvanta
