// The file menu and the "file unavailable" message (screens side of the file grid).
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include "shell/file_actions.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

QCoro::Task<std::optional<QString>> showFileMenu(QObject *uiContext, QPoint globalPos, QList<FileMenuEntry> entries)
{
    auto *menu = new QMenu(qobject_cast<QWidget *>(uiContext));
    menu->setObjectName(QStringLiteral("fileContextMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    int group = entries.isEmpty() ? 0 : entries.first().group;
    for (const FileMenuEntry &entry : std::as_const(entries)) {
        if (entry.group != group)
            menu->addSeparator();
        group = entry.group;
        // Action texts are plain; '&' would otherwise mark a shortcut.
        QString label = entry.label;
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *action = menu->addAction(iconGlyph(entry.icon) + QStringLiteral("  ") + label);
        action->setData(entry.value);
    }
    std::optional<QString> chosen;
    QPointer<QMenu> guard(menu);
    QObject::connect(menu, &QMenu::triggered, menu, [&chosen](QAction *action) { chosen = action->data().toString(); });
    menu->popup(globalPos);
    co_await qCoro(menu, &QMenu::aboutToHide);
    // The triggered signal comes after aboutToHide; let it arrive.
    co_await qCoro(menu, &QObject::destroyed);
    co_return chosen;
}

QCoro::Task<> showInfoDialog(QObject *uiContext, QString title, QString text)
{
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(QStringLiteral("fileInfoDialog"));
    box->setWindowTitle(title);
    box->setText(text);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    co_await qCoro(box, &QDialog::finished);
}

const bool registered = [] {
    setFileMenuPresenter(showFileMenu);
    setInfoDialogPresenter(showInfoDialog);
    return true;
}();

} // namespace
} // namespace corvanta
