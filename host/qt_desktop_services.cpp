/*
 * Gives the app a tray icon, desktop notifications and file choosers on top of Qt widgets and
 * D-Bus. Whichever of setIcon(), setToolTip() or setMenu() comes first creates the tray icon,
 * show() displays it, and remove() frees icon and menu so that a later setter starts afresh. A
 * notification goes to the session bus and its answer is not awaited. The folder chooser suspends
 * its coroutine while the dialog is open, whereas the two file choosers block in Qt's own modal
 * loop; an empty optional means nothing was chosen.
 */
#include "host/qt_desktop_services.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFileDialog>
#include <QMenu>
#include <QPointer>

#include "dialogs/dialog_routines.h"

namespace corvanta::host {

QtTrayPresence::QtTrayPresence() = default;

QtTrayPresence::~QtTrayPresence()
{
    remove();
}

bool QtTrayPresence::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayPresence::setIcon(const QIcon &icon)
{
    ensureIcon();
    m_icon->setIcon(icon);
}

void QtTrayPresence::setToolTip(const QString &text)
{
    ensureIcon();
    m_icon->setToolTip(text);
}

void QtTrayPresence::setMenu(const QList<TrayMenuItem> &items, std::function<void(const QString &)> onChosen)
{
    ensureIcon();
    // The menu is rebuilt whole: deleting the old one also deletes its actions and the copies of
    // the previous onChosen they hold.
    delete m_menu;
    m_menu = new QMenu;
    for (const TrayMenuItem &item : items) {
        if (item.key.isEmpty()) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(item.label);
        const QString key = item.key;
        QObject::connect(action, &QAction::triggered, action, [onChosen, key] {
            if (onChosen)
                onChosen(key);
        });
    }
    m_icon->setContextMenu(m_menu);
}

void QtTrayPresence::ensureIcon()
{
    if (m_icon)
        return;
    m_icon = new QSystemTrayIcon;
    // The handler is looked up at click time, so setActivationHandler() works before or after the
    // icon exists and survives remove().
    QObject::connect(m_icon, &QSystemTrayIcon::activated, m_icon, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_onPrimaryClick)
            m_onPrimaryClick();
    });
}

void QtTrayPresence::setActivationHandler(std::function<void()> onPrimaryClick)
{
    m_onPrimaryClick = std::move(onPrimaryClick);
}

// Without an icon there is nothing to show: one of the setters must have run first.
void QtTrayPresence::show()
{
    if (m_icon)
        m_icon->show();
}

void QtTrayPresence::remove()
{
    delete m_icon;
    m_icon = nullptr;
    delete m_menu;
    m_menu = nullptr;
}

void DBusNotifier::notify(const QString &title, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    // The order and types must match the Notify signature: application, id to replace (0 for a new
    // notification), icon, title, body, actions, hints, timeout (-1 leaves it to the server).
    // Hence the explicit uint and int.
    call << QStringLiteral("Corvanta") << uint(0) << QString() << title << body << QStringList() << QVariantMap()
         << int(-1);
    bus.asyncCall(call);
}

QtFolderChooser::QtFolderChooser(QWidget *parent)
    : m_parent(parent)
{ }

QCoro::Task<std::optional<QString>> QtFolderChooser::chooseFolder(
    const QString &title, const QString &initial, const QString &acceptLabel)
{
    // A QPointer turns null if the dialog is deleted while the coroutine waits, which the answer
    // callback below checks for.
    QPointer<QFileDialog> dialog = new QFileDialog(m_parent, title, initial);
    dialog->setObjectName(QStringLiteral("folderChooser"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!acceptLabel.isEmpty()) {
        // The desktop's own chooser cannot be told the label of its accept button.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setLabelText(QFileDialog::Accept, acceptLabel);
    }
    QCoro::Task<std::optional<QVariant>> showing
        = showDialogAnswer(dialog, [dialog](QDialog &) -> std::optional<QVariant> {
              const QStringList files = dialog ? dialog->selectedFiles() : QStringList();
              if (dialog && dialog->result() == QDialog::Accepted && files.size() == 1)
                  return QVariant(files.first());
              return std::nullopt;
          });
    // The reference parameters are not read after this suspension, so the caller's strings may be
    // gone by then.
    const std::optional<QVariant> chosen = co_await std::move(showing);
    if (!chosen || chosen->toString().isEmpty())
        co_return std::nullopt;
    co_return chosen->toString();
}

QCoro::Task<std::optional<QString>> QtFolderChooser::chooseFile(
    const QString &title, const QString &initial, const QStringList &nameFilters)
{
    // Qt takes the filters as one string: "Images (*.jpg)" and "All (*)" become "Images
    // (*.jpg);;All (*)". Cancelling returns an empty string.
    const QString chosen
        = QFileDialog::getOpenFileName(m_parent, title, initial, nameFilters.join(QStringLiteral(";;")));
    co_return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

QCoro::Task<std::optional<QString>> QtFolderChooser::chooseSaveFile(const QString &title, const QString &suggested)
{
    const QString chosen = QFileDialog::getSaveFileName(m_parent, title, suggested);
    co_return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

} // namespace corvanta::host
