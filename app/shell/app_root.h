#pragma once

#include <QWidget>

class QStackedLayout;

namespace corvanta {

// The root of App's screens inside the host's window.
class AppRoot final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppRoot)
public:
    explicit AppRoot(QWidget *parent = nullptr);

    // Replaces the screen shown (the home screen once it exists).
    void setHome(QWidget *home);
    QWidget *home() const { return m_home; }

private:
    QStackedLayout *m_stack;
    QWidget *m_home = nullptr;
};

} // namespace corvanta
