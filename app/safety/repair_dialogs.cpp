/*
 * Keeps the one function that shows repair dialogs and hands each dialog to it, answering none
 * while it is unset.
 */
#include "safety/repair_dialogs.h"

#include <utility>

namespace corvanta {
namespace {

RepairDialogPresenter &presenter()
{
    // Built on first use, so a registration made during another file's static initialisation finds
    // it ready.
    static RepairDialogPresenter current;
    return current;
}

} // namespace

RepairDialogPresenter setRepairDialogPresenter(RepairDialogPresenter replacement)
{
    return std::exchange(presenter(), std::move(replacement));
}

QCoro::Task<std::optional<bool>> presentRepairDialog(QObject *uiContext, RepairDialog dialog)
{
    if (!presenter())
        co_return std::nullopt;
    QCoro::Task<std::optional<bool>> shown = presenter()(uiContext, std::move(dialog));
    co_return co_await std::move(shown);
}

} // namespace corvanta
