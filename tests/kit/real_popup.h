#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

namespace corvanta::testing {

// A user's answer to the next real menu or dialog the program opens, given before the code
// that opens it runs (often inside a task the test runs to its end): it waits, from the
// event loop, until the menu pops up or the dialog shows, then answers as a user does.
struct PopupAnswer {
    bool shown = false; // the menu or dialog appeared
    bool answered = false; // and the answer was given
    QStringList entries; // the menu's entries or the dialog's buttons, as shown
};

namespace detail {

inline void sendKey(QWidget *target, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// A left click in the middle of the widget, through the same events a mouse makes.
inline void clickWidget(QWidget *target)
{
    const QPointF local = QRectF(target->rect()).center();
    const QPointF global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Polls from the event loop until `find` gives a widget, then hands it to `answer`; gives
// up after `limitMs`.
template<typename Find, typename Answer>
std::shared_ptr<PopupAnswer> answerWhenShown(Find find, Answer answer, int limitMs)
{
    auto result = std::make_shared<PopupAnswer>();
    auto *timer = new QTimer(qApp);
    auto waited = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [=]() mutable {
        *waited += timer->interval();
        if (auto *widget = find()) {
            timer->deleteLater();
            timer->stop();
            result->shown = true;
            answer(widget, *result);
        } else if (*waited > limitMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(5);
    return result;
}

} // namespace detail

// Answers the next popup menu: down-arrow to the first entry whose text contains `entry`,
// then Return, as a user does with the keyboard; an empty `entry` closes the menu with
// Escape. No such entry: Escape, and `answered` stays false.
inline std::shared_ptr<PopupAnswer> answerNextMenu(const QString &entry, int limitMs = 10000)
{
    return detail::answerWhenShown(
        []() -> QMenu * {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible() ? menu : nullptr;
        },
        [entry](QMenu *menu, PopupAnswer &result) {
            QAction *target = nullptr;
            for (QAction *action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                result.entries.append(action->text());
                if (!target && !entry.isEmpty() && action->isEnabled() && action->text().contains(entry))
                    target = action;
            }
            if (!target) {
                detail::sendKey(menu, Qt::Key_Escape);
                return;
            }
            // Walk down as the user would: each press moves to the next enabled entry.
            for (int step = 0; step < menu->actions().size() && menu->activeAction() != target; ++step)
                detail::sendKey(menu, Qt::Key_Down);
            if (menu->activeAction() != target) {
                detail::sendKey(menu, Qt::Key_Escape);
                return;
            }
            result.answered = true;
            detail::sendKey(menu, Qt::Key_Return);
        },
        limitMs);
}

// Answers the next dialog shown (with this object name, when one is given) by clicking
// its button whose text contains `button`, as a user does with the mouse; an empty
// `button` presses Escape. No such button: the dialog stays open and `answered` is false.
inline std::shared_ptr<PopupAnswer> answerNextDialog(const QString &button, const QString &objectName = {},
    int limitMs = 10000)
{
    return detail::answerWhenShown(
        [objectName]() -> QDialog * {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QDialog *>(widget);
                if (dialog && dialog->isVisible() && (objectName.isEmpty() || dialog->objectName() == objectName))
                    return dialog;
            }
            return nullptr;
        },
        [button](QDialog *dialog, PopupAnswer &result) {
            QAbstractButton *target = nullptr;
            for (QAbstractButton *candidate : dialog->findChildren<QAbstractButton *>()) {
                if (!candidate->isVisible())
                    continue;
                result.entries.append(candidate->text());
                if (!target && !button.isEmpty() && candidate->isEnabled() && candidate->text().contains(button))
                    target = candidate;
            }
            if (button.isEmpty()) {
                result.answered = true;
                detail::sendKey(dialog, Qt::Key_Escape);
                return;
            }
            if (!target)
                return;
            result.answered = true;
            detail::clickWidget(target);
        },
        limitMs);
}

} // namespace corvanta::testing
