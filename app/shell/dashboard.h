/*
 * Declares a widget that shows controller figures on three cards and has to be told through sync()
 * when those figures change.
 */
#pragma once

#include <QWidget>

#include <memory>

namespace corvanta {

class HomeCommands;
class HomeController;
class StatCard;

// The row of three dashboard cards: files, safety and last backup.
class StatCardsRow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatCardsRow)
public:
    StatCardsRow(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent = nullptr);

    void sync();
    StatCard *filesCard() const { return m_files; }
    StatCard *safetyCard() const { return m_safety; }
    StatCard *lastBackupCard() const { return m_lastBackup; }

protected:
    void changeEvent(QEvent *event) override;

private:
    // Held by plain reference, so the controller must outlive this row.
    HomeController &m_home;
    std::shared_ptr<HomeCommands> m_commands;
    // The cards are created as children of this row, so Qt deletes them with it.
    StatCard *m_files;
    StatCard *m_safety;
    StatCard *m_lastBackup;
};

} // namespace corvanta
