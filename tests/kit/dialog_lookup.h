#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QString>
#include <QWidget>

#include "kit/run_task.h"

namespace corvanta::testing {

// The visible top-level dialog with this object name, or nullptr.
inline QDialog *visibleDialog(const QString &objectName)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QDialog *>(widget);
            dialog && dialog->isVisible() && dialog->objectName() == objectName)
            return dialog;
    }
    return nullptr;
}

// Spins the event loop until that dialog is open; nullptr when it did not open in time.
inline QDialog *waitForDialog(const QString &objectName, int limitMs = 10000)
{
    QDialog *found = nullptr;
    spinUntil([&] { return (found = visibleDialog(objectName)) != nullptr; }, limitMs);
    return found;
}

// Rejects every dialog still open and deletes the ones that asked for it, so no test
// leaves a window behind for the next.
inline void rejectOpenDialogs()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible())
            dialog->done(QDialog::Rejected);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace corvanta::testing
