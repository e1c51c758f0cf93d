#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "shell/home_controller.h"

namespace corvanta {

// The shell's start-up dialogs over the main window.
class WidgetShellPrompts final : public ShellPrompts {
public:
    explicit WidgetShellPrompts(QWidget *parent);
    QCoro::Task<std::optional<bool>> askFullDiskAccess() override;
    void showStartupError(const QString &reason) override;

private:
    QPointer<QWidget> m_parent;
};

// "Already running": one OK button that runs onOk; clicking outside does nothing.
void showAlreadyRunningDialog(QWidget *parent, std::function<void()> onOk);

} // namespace corvanta
