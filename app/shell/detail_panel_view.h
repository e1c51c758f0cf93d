#pragma once

#include <QWidget>

#include <optional>

#include "shell/detail_panel.h"

class QLabel;
class QToolButton;

namespace corvanta {

class HomeController;

// The panel beside the grid while a file is shown: a plain stand-in for the file
// details view (name, date, size, path; close, previous, next, delete; the arrow keys
// and Escape) that takes the keyboard focus.
class DetailPanelView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DetailPanelView)
public:
    explicit DetailPanelView(HomeController &home, QWidget *parent = nullptr);

    // Follows the controller's redraw.
    void sync();
    const std::optional<DetailPanel> &panel() const { return m_panel; }
    QString nameText() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    HomeController &m_home;
    std::optional<DetailPanel> m_panel;
    QLabel *m_name;
    QLabel *m_date;
    QLabel *m_size;
    QLabel *m_path;
    QToolButton *m_close;
    QToolButton *m_previous;
    QToolButton *m_next;
    QToolButton *m_delete;
};

} // namespace corvanta
