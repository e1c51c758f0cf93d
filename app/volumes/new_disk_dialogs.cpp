/*
 * Passes requests for the backup-disk dialogs to presenters registered from outside, so callers
 * here need no widgets. Each presenter sits in a function-local static, built on first use, so it
 * can be registered during static initialisation.
 */
#include "volumes/new_disk_dialogs.h"

namespace corvanta {
namespace {

NewDiskPromptPresenter &promptPresenter()
{
    static NewDiskPromptPresenter presenter;
    return presenter;
}

NewDiskInfoPresenter &infoPresenter()
{
    static NewDiskInfoPresenter presenter;
    return presenter;
}

} // namespace

void setNewDiskDialogPresenters(NewDiskPromptPresenter prompt, NewDiskInfoPresenter info)
{
    promptPresenter() = std::move(prompt);
    infoPresenter() = std::move(info);
}

QCoro::Task<std::optional<NewDiskAnswer>> newDiskPromptDialog(QObject *uiContext, NewDiskPrompt prompt)
{
    // The copy lives in the coroutine frame across the co_await, so replacing the presenter
    // meanwhile does not destroy the callable in use.
    const NewDiskPromptPresenter presenter = promptPresenter();
    if (!presenter)
        co_return std::nullopt;
    QCoro::Task<std::optional<NewDiskAnswer>> asking = presenter(uiContext, std::move(prompt));
    co_return co_await std::move(asking);
}

QCoro::Task<bool> newDiskInfoDialog(QObject *uiContext)
{
    const NewDiskInfoPresenter presenter = infoPresenter();
    if (!presenter)
        co_return false;
    QCoro::Task<bool> showing = presenter(uiContext);
    co_return co_await std::move(showing);
}

} // namespace corvanta
