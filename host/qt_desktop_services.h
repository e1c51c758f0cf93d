/*
 * Qt and D-Bus versions of the app's desktop services, which main() creates on its stack and hands
 * over as pointers in HostServices. The tray class owns its icon and menu through raw pointers and
 * frees them in remove(), which its destructor also calls.
 */
#pragma once

#include <QPointer>
#include <QSystemTrayIcon>

#include "platform/desktop_services.h"

class QMenu;
class QWidget;

namespace corvanta::host {

class QtTrayPresence final : public TrayPresence {
public:
    QtTrayPresence();
    ~QtTrayPresence() override;

    bool isAvailable() const override;
    void setIcon(const QIcon &icon) override;
    void setToolTip(const QString &text) override;
    void setMenu(const QList<TrayMenuItem> &items, std::function<void(const QString &key)> onChosen) override;
    void show() override;
    void remove() override;
    void setActivationHandler(std::function<void()> onPrimaryClick) override;

private:
    void ensureIcon();

    // Null until ensureIcon() makes it, and again after remove().
    QSystemTrayIcon *m_icon = nullptr;
    std::function<void()> m_onPrimaryClick;
    // Owned here, because QSystemTrayIcon::setContextMenu() does not take ownership of the menu.
    QMenu *m_menu = nullptr;
};

// Freedesktop notifications over D-Bus; silently nothing when no service answers.
class DBusNotifier final : public Notifier {
public:
    void notify(const QString &title, const QString &body) override;
};

class QtFolderChooser final : public FolderChooser {
public:
    explicit QtFolderChooser(QWidget *parent);
    QCoro::Task<std::optional<QString>> chooseFolder(
        const QString &title, const QString &initial, const QString &acceptLabel) override;
    QCoro::Task<std::optional<QString>> chooseFile(
        const QString &title, const QString &initial, const QStringList &nameFilters) override;
    QCoro::Task<std::optional<QString>> chooseSaveFile(const QString &title, const QString &suggested) override;

private:
    // Not owned; reads as null once the parent widget is destroyed.
    QPointer<QWidget> m_parent;
};

} // namespace corvanta::host
