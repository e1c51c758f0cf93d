#pragma once

#include <QToolButton>

#include <memory>

namespace corvanta {

class HomeCommands;
class HomeController;

// The backup-now control of the control panel. Without a backup volume a plain
// button offering a new disk; with one, a menu of the quick and the thorough backup
// of every backup volume. Its ground shows the state.
class BackupNowButton final : public QToolButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackupNowButton)
public:
    BackupNowButton(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent = nullptr);
    void sync();

private:
    HomeController &m_home;
    std::shared_ptr<HomeCommands> m_commands;
    QMenu *m_menu;
    QAction *m_quick;
    QAction *m_thorough;
};

BackupNowButton *buildBackupNowButton(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent);

} // namespace corvanta
