#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;

namespace corvanta {

class HomeController;

// The home screen's place in the window. Until the screen's own layout exists it
// shows the start-up view and then the product name, redrawn on every change.
class HomeScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeScreen)
public:
    explicit HomeScreen(HomeController *controller, QWidget *parent = nullptr);

private:
    void rebuild();

    QPointer<HomeController> m_controller;
    QLabel *m_label;
};

} // namespace corvanta
