/*
 * Keeps one replaceable function that asks the scan question and passes each request on to it, so
 * callers need no widget code.
 */
#include "dialogs/scan_countdown.h"

namespace corvanta {
namespace {

// A function-local static is built on first use, so it is ready even when another file registers
// during static initialisation.
ScanCountdownPresenter &presenter()
{
    static ScanCountdownPresenter instance;
    return instance;
}

} // namespace

void setScanCountdownPresenter(ScanCountdownPresenter replacement)
{
    presenter() = std::move(replacement);
}

QCoro::Task<std::optional<bool>> buildScanCountdownDialog(QObject *uiContext)
{
    // The copy keeps the called function alive during the wait, even if the presenter is replaced
    // meanwhile.
    const ScanCountdownPresenter show = presenter();
    if (!show)
        co_return std::nullopt;
    QCoro::Task<std::optional<bool>> asking = show(uiContext);
    co_return co_await std::move(asking);
}

} // namespace corvanta
