#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace corvanta {

class HomeCommands;
class HomeController;
class HomeLayout;

// The home screen's place in the window: the home layout over the controller,
// redrawn on every change.
class HomeScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeScreen)
public:
    explicit HomeScreen(
        HomeController *controller, QWidget *parent = nullptr, std::shared_ptr<HomeCommands> commands = nullptr);
    ~HomeScreen() override;

    HomeLayout *layoutView() const { return m_layout; }

private:
    void rebuild();

    QPointer<HomeController> m_controller;
    std::shared_ptr<HomeCommands> m_commands;
    HomeLayout *m_layout = nullptr;
};

} // namespace corvanta
