// The screens' side of notices and of the backup's message dialog.
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "shell/notice.h"
#include "shell/safety_backup_host.h"

namespace corvanta {
namespace {

// The notice on screen, if there is one. A QPointer turns null when its widget is deleted, also
// when the window takes the box with it, so presentNotice never touches a dead one.
QPointer<QWidget> &shownNotice()
{
    static QPointer<QWidget> notice;
    return notice;
}

void presentNotice(QObject *uiContext, const std::optional<NoticeContent> &content)
{
    // The old notice goes before the new content is looked at, so a notice of none simply ends
    // here. The deletion waits for the event loop, so a button callback that shows another notice
    // can still return and hide its own box.
    if (shownNotice())
        shownNotice()->deleteLater();
    auto *window = qobject_cast<QWidget *>(uiContext);
    if (!content || !window)
        return;
    auto *box = new QWidget(window);
    box->setStyleSheet(QStringLiteral("background: #323232; color: white; border-radius: 6px;"));
    auto *layout = new QHBoxLayout(box);
    auto *label = new QLabel(box);
    // Disk labels and file names are outside text: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(content->text);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    if (content->action) {
        auto *button = new QPushButton(content->action->label, box);
        QObject::connect(button, &QPushButton::clicked, box, [callback = content->action->callback, box] {
            if (callback)
                callback();
            box->hide();
        });
        layout->addWidget(button);
    }
    // 80 pixels narrower than the window, but at least 300: a window 1000 wide allows 920, one 350
    // wide allows 300.
    box->setMaximumWidth(std::max(300, window->width() - 80));
    box->adjustSize();
    box->move((window->width() - box->width()) / 2, window->height() - box->height() - 24);
    box->show();
    box->raise();
    shownNotice() = box;
}

void presentMessage(QObject *uiContext, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, qobject_cast<QWidget *>(uiContext));
    box.setTextFormat(Qt::PlainText);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    // exec runs its own event loop, so the caller goes on only once the dialog is closed.
    box.exec();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setNoticePresenter(presentNotice);
    SafetyBackupHost::setMessagePresenter(presentMessage);
    return true;
}();

} // namespace
} // namespace corvanta
