/*
 * Keeps one replaceable function that asks the user for confirmation and passes on its answer;
 * without one, the answer is false.
 */
#include "map/thumbnail_confirm.h"

namespace corvanta {

namespace {
ThumbnailConfirmPresenter &presenter()
{
    // Built on first use, so a presenter can be registered while other static objects are still
    // being initialised.
    static ThumbnailConfirmPresenter instance;
    return instance;
}
} // namespace

void setThumbnailConfirmPresenter(ThumbnailConfirmPresenter replacement)
{
    presenter() = std::move(replacement);
}

QCoro::Task<bool> buildThumbnailConfirmDialog(QObject *uiContext)
{
    if (!presenter())
        co_return false;
    const bool confirmed = co_await presenter()(uiContext);
    co_return confirmed;
}

} // namespace corvanta
