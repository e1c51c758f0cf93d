#include "volumes/drive_offer_dialogs.h"

#include <utility>

namespace corvanta {
namespace {

DriveOfferPresenter &presenter()
{
    static DriveOfferPresenter instance;
    return instance;
}

} // namespace

DriveOfferPresenter setDriveOfferPresenter(DriveOfferPresenter replacement)
{
    return std::exchange(presenter(), std::move(replacement));
}

QCoro::Task<std::optional<DriveOfferAnswer>> presentDriveOffer(QObject *uiContext, DriveOfferDialog dialog)
{
    if (!presenter())
        co_return std::nullopt;
    // A copy, so a presenter replaced while the dialog is open stays alive.
    const DriveOfferPresenter show = presenter();
    QCoro::Task<std::optional<DriveOfferAnswer>> shown = show(uiContext, std::move(dialog));
    const std::optional<DriveOfferAnswer> answer = co_await std::move(shown);
    co_return answer;
}

} // namespace corvanta
