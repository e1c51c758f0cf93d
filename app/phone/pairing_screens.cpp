/*
 * Keeps two presenter callbacks for the whole process in function-local statics, built empty on
 * first use, so a setter may run while other files' statics are still being initialised.
 */
#include "phone/pairing_screens.h"

namespace corvanta {

namespace {

PairingNoticePresenter &noticePresenter()
{
    static PairingNoticePresenter presenter;
    return presenter;
}

PairingDialogPresenter &dialogPresenter()
{
    static PairingDialogPresenter presenter;
    return presenter;
}

} // namespace

PairingNoticePresenter setPairingNoticePresenter(PairingNoticePresenter presenter)
{
    // The replaced presenter moves out to the caller, who can restore it.
    return std::exchange(noticePresenter(), std::move(presenter));
}

const PairingNoticePresenter &pairingNoticePresenter()
{
    return noticePresenter();
}

PairingDialogPresenter setPairingDialogPresenter(PairingDialogPresenter presenter)
{
    return std::exchange(dialogPresenter(), std::move(presenter));
}

const PairingDialogPresenter &pairingDialogPresenter()
{
    return dialogPresenter();
}

} // namespace corvanta
