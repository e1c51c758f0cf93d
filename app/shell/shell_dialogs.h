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
    void showStartupError(const QString &reason, std::function<void()> onClosed) override;

private:
    QPointer<QWidget> m_parent;
};

// A start-up failure the program cannot go on from: the text as plain text, and onOk
// when the dialog closes in any way.
void showStartupFailureDialog(QWidget *parent, const QString &text, std::function<void()> onOk);

// "Already running": one OK button that runs onOk; clicking outside does nothing.
void showAlreadyRunningDialog(QWidget *parent, std::function<void()> onOk);

} // namespace corvanta
