#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// The screens the program registers for the tags backup (see TagsBackupDialogs).
QCoro::Task<std::optional<QString>> showTagsBackupChooserDialog(QObject *uiContext);
QCoro::Task<> showTagsBackupMessage(QObject *uiContext, QString title, QString text);

} // namespace corvanta
