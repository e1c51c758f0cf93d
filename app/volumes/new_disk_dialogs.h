#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The proposal of a known disk as the backup disk.
struct NewDiskPrompt {
    QString label;
    bool connected = false; // only then can it be used at once
    QString sizeText;
};
enum class NewDiskAnswer {
    Manager,
    Use
};

// The screens side shows them; set when the library loads, replaced in tests. Without a
// presenter the prompt answers none and the information closes without a choice.
using NewDiskPromptPresenter
    = std::function<QCoro::Task<std::optional<NewDiskAnswer>>(QObject *uiContext, NewDiskPrompt prompt)>;
// The information that a backup disk is needed: true when the user asked for the volume manager.
using NewDiskInfoPresenter = std::function<QCoro::Task<bool>(QObject *uiContext)>;
void setNewDiskDialogPresenters(NewDiskPromptPresenter prompt, NewDiskInfoPresenter info);

QCoro::Task<std::optional<NewDiskAnswer>> newDiskPromptDialog(QObject *uiContext, NewDiskPrompt prompt);
QCoro::Task<bool> newDiskInfoDialog(QObject *uiContext);

} // namespace corvanta
