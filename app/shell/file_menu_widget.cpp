// The file menu and the "file unavailable" message (screens side of the file grid).
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "dialogs/dialog_routines.h"
#include "shell/file_actions.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// The parameters are taken by value because the coroutine suspends while the menu is open, and
// references to a caller's temporaries could dangle by then.
QCoro::Task<std::optional<QString>> showFileMenu(QObject *uiContext, QPoint globalPos, QList<FileMenuEntry> entries)
{
    auto *menu = new QMenu(qobject_cast<QWidget *>(uiContext));
    menu->setObjectName(QStringLiteral("fileContextMenu"));
    // Starting from the first entry's group avoids a separator at the top. Separators mark changes
    // between neighbours, so groups 0, 0, 1 give one, while 0, 1, 0 would give two.
    int group = entries.isEmpty() ? 0 : entries.first().group;
    for (const FileMenuEntry &entry : std::as_const(entries)) {
        if (entry.group != group)
            menu->addSeparator();
        group = entry.group;
        // Action texts are plain; '&' would otherwise mark a shortcut.
        QString label = entry.label;
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *action = menu->addAction(iconGlyph(entry.icon) + QStringLiteral("  ") + label);
        // The value travels with the action and comes back as the result, so the shown label can
        // change freely.
        action->setData(entry.value);
    }
    QCoro::Task<std::optional<QVariant>> shown = popUpMenu(menu, globalPos);
    const std::optional<QVariant> chosen = co_await std::move(shown);
    // No choice stays distinct from a chosen entry whose value is an empty string.
    if (!chosen)
        co_return std::nullopt;
    co_return chosen->toString();
}

QCoro::Task<> showInfoDialog(QObject *uiContext, QString title, QString text)
{
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(QStringLiteral("fileInfoDialog"));
    box->setWindowTitle(title);
    box->setText(text);
    // Without this, text that looks like markup would be rendered as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    QPushButton *ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    QCoro::Task<std::optional<int>> shown = showMessageBox(box, {ok});
    co_await std::move(shown);
}

// The initialiser runs for its side effect: both presenters are local to this file and are reached
// only through these registrations.
const bool registered = [] {
    setFileMenuPresenter(showFileMenu);
    setInfoDialogPresenter(showInfoDialog);
    return true;
}();

} // namespace
} // namespace corvanta
