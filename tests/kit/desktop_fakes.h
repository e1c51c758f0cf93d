/*
 * Stands in for the desktop in tests: a window, a tray icon, a notifier and a folder chooser that
 * touch no real screen. Code under test calls them through the platform interfaces, and they
 * record what was asked in public fields. Tests steer them the other way, by setting the fields
 * that hold the answers, sending window events, or calling the handlers that the code handed over.
 */
#pragma once

#include <QList>
#include <QPair>
#include <QStringList>

#include <functional>
#include <optional>

#include "platform/desktop_services.h"
#include "platform/window_control.h"

namespace corvanta::testing {

// Window operations recorded; events delivered to the listeners on demand.
class FakeWindow final : public WindowControl {
public:
    // Holds the recorded operations in call order, so a test can compare whole sequences. Size,
    // full screen, taskbar and close prevention calls leave no entry.
    QStringList calls;
    // The pointers are not owned: a listener must remove itself before it dies, or the next event
    // would reach a dead object.
    QList<WindowListener *> listeners;
    bool preventClose = false;
    bool destroyed = false;
    bool visible = false;

    // These coroutines finish without suspending, so awaiting them needs no event loop.
    QCoro::Task<> initialise() override { co_return; }
    QCoro::Task<> waitUntilReadyToShow() override { co_return; }
    bool isFullScreen() const override { return false; }
    bool isMaximized() const override { return false; }
    bool isMinimized() const override { return false; }
    bool isVisible() const override { return visible; }
    void setFullScreen(bool) override { }
    void unmaximize() override { }
    void restore() override { calls << "restore"; }
    void setSize(int, int) override { }
    void setMinimumSize(int, int) override { }
    void setSkipTaskbar(bool) override { }
    void setTitle(const QString &title) override { calls << "title " + title; }
    void show() override
    {
        calls << "show";
        visible = true;
    }
    void hide() override
    {
        calls << "hide";
        visible = false;
    }
    void focus() override { calls << "focus"; }
    // With close prevention on, the listeners get a Close event and decide what happens next. With
    // it off, the call is only recorded. Neither case changes visible or destroyed.
    void close() override
    {
        calls << "close";
        if (preventClose)
            emitEvent(WindowEvent::Close);
    }
    void destroy() override
    {
        calls << "destroy";
        destroyed = true;
        visible = false;
    }
    void setPreventClose(bool prevent) override { preventClose = prevent; }
    void addListener(WindowListener *l) override
    {
        // Adding the same listener twice has no effect, so it hears each event once.
        if (!listeners.contains(l))
            listeners << l;
    }
    void removeListener(WindowListener *l) override { listeners.removeAll(l); }

    void emitEvent(WindowEvent event)
    {
        // The loop walks a copy because a listener may add or remove listeners while it handles
        // the event. One that is removed midway is still called for this event.
        const auto copy = listeners;
        for (WindowListener *l : copy)
            l->onWindowEvent(event);
    }
};

class FakeTray final : public TrayPresence {
public:
    bool available = true;
    QList<TrayMenuItem> items;
    // Empty until setMenu is called, and calling an empty std::function throws. A test picks a
    // menu entry by calling this with the text the handler expects.
    std::function<void(const QString &)> onChosen;
    std::function<void()> onPrimaryClick;
    QString toolTip;
    bool shown = false;
    bool removed = false;

    bool isAvailable() const override { return available; }
    void setIcon(const QIcon &) override { }
    void setToolTip(const QString &text) override { toolTip = text; }
    void setMenu(const QList<TrayMenuItem> &menu, std::function<void(const QString &)> chosen) override
    {
        items = menu;
        onChosen = std::move(chosen);
    }
    void show() override { shown = true; }
    void remove() override { removed = true; }
    void setActivationHandler(std::function<void()> handler) override { onPrimaryClick = std::move(handler); }
};

class FakeNotifier final : public Notifier {
public:
    QList<QPair<QString, QString>> shown;
    void notify(const QString &title, const QString &body) override { shown.append({title, body}); }
};

// Folder questions recorded; each answers `folder` (none: the user cancelled).
class FakeFolderChooser final : public FolderChooser {
public:
    struct Call {
        QString title;
        QString initial;
        QString acceptLabel;
    };
    QList<Call> folderCalls;
    // Stays in force for later questions until a test changes it.
    std::optional<QString> folder;

    QCoro::Task<std::optional<QString>> chooseFolder(
        const QString &title, const QString &initial, const QString &acceptLabel) override
    {
        // The question is copied into the list, since the references may not outlive the call. The
        // answer is copied too, so setting folder afterwards doesn't change a reply already given.
        folderCalls.append({title, initial, acceptLabel});
        std::optional<QString> answer = folder;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> chooseFile(const QString &, const QString &, const QStringList &) override
    {
        // File questions are always answered as cancelled and, unlike folder questions, leave no
        // record.
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> chooseSaveFile(const QString &, const QString &) override
    {
        co_return std::nullopt;
    }
};

} // namespace corvanta::testing
