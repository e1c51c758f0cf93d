/*
 * Keeps the process-wide hooks through which the widgets plug in their dialogs, and asks for the
 * end-user agreement through one of them, treating an unanswered dialog as not accepted.
 */
#include "dialogs/dialogs_part.h"

#include <QPointer>

#include "dialogs/dialogs_host.h"

namespace corvanta {
namespace {

AgreementPresenter &presenter()
{
    static AgreementPresenter current;
    return current;
}

} // namespace

DialogsScreens &dialogsScreens()
{
    static DialogsScreens screens;
    return screens;
}

AgreementPresenter setAgreementPresenter(AgreementPresenter replacement)
{
    AgreementPresenter previous = std::move(presenter());
    presenter() = std::move(replacement);
    return previous;
}

DialogsPart::DialogsPart(DialogsHost &host)
    : host(host)
{ }

DialogsPart::~DialogsPart() = default;

QCoro::Task<bool> DialogsPart::endUserAgreement()
{
    if (!presenter() || !host.homeExists())
        co_return false;
    // The decline callback may run after the host's context has gone, so the plain host pointer is
    // used only while that context still exists.
    QPointer<QObject> alive(host.context());
    DialogsHost *owner = &host;
    std::function<void()> onDecline = [alive, owner] {
        if (alive)
            owner->closeMainWindow();
    };
    QCoro::Task<std::optional<bool>> asking = presenter()(host.uiContext(), std::move(onDecline));
    const std::optional<bool> answer = co_await std::move(asking);
    co_return answer.value_or(false);
}

} // namespace corvanta
