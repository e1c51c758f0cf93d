#pragma once

#include <QIcon>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// Menu-bar presence: an icon with a small menu.
struct TrayMenuItem {
    QString key; // empty for a separator
    QString label;
};

class TrayPresence {
public:
    virtual ~TrayPresence() = default;
    virtual bool isAvailable() const = 0;
    virtual void setIcon(const QIcon &icon) = 0;
    virtual void setToolTip(const QString &text) = 0;
    virtual void setMenu(const QList<TrayMenuItem> &items, std::function<void(const QString &key)> onChosen) = 0;
    virtual void show() = 0;
    virtual void remove() = 0;
    // A primary click on the icon (not the menu).
    virtual void setActivationHandler(std::function<void()> onPrimaryClick) { Q_UNUSED(onPrimaryClick); }
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify(const QString &title, const QString &body) = 0;
};

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // One existing folder, new folders allowed; an empty title, initial folder or accept
    // label leaves the platform's default.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(
        const QString &title, const QString &initial, const QString &acceptLabel)
        = 0;
    virtual QCoro::Task<std::optional<QString>> chooseFile(
        const QString &title, const QString &initial, const QStringList &nameFilters)
        = 0;
    virtual QCoro::Task<std::optional<QString>> chooseSaveFile(const QString &title, const QString &suggested) = 0;
};

} // namespace corvanta
