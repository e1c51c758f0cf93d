#include "volumes/volume_dialogs.h"

namespace corvanta {
namespace {

VolumeDialogPresenter &presenter()
{
    static VolumeDialogPresenter instance;
    return instance;
}

} // namespace

void setVolumeDialogPresenter(VolumeDialogPresenter replacement)
{
    presenter() = std::move(replacement);
}

QCoro::Task<std::optional<QString>> presentVolumeDialog(QObject *uiContext, VolumeDialog dialog)
{
    if (!presenter())
        co_return std::nullopt;
    // A copy, so a presenter replaced while the dialog is open stays alive.
    const VolumeDialogPresenter show = presenter();
    QCoro::Task<std::optional<QString>> shown = show(uiContext, std::move(dialog));
    const std::optional<QString> answer = co_await std::move(shown);
    co_return answer;
}

} // namespace corvanta
