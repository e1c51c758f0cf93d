#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class DialogsHost;

// The end-user agreement dialog over the window: true when accepted, none when it
// went away unanswered. onDecline runs on each press of the decline button, which
// leaves the dialog open. Set by the screens when the library loads; tests replace it.
using AgreementPresenter
    = std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext, std::function<void()> onDecline)>;
// Returns the presenter it replaces.
AgreementPresenter setAgreementPresenter(AgreementPresenter presenter);

// The dialogs the shell opens that belong to the dialogs work.
class DialogsPart {
    Q_DISABLE_COPY_MOVE(DialogsPart)
public:
    explicit DialogsPart(DialogsHost &host);
    virtual ~DialogsPart();

    // The end-user agreement: true once accepted; declining only closes the
    // window and keeps the dialog open. Answers false while no dialog can be shown.
    virtual QCoro::Task<bool> endUserAgreement();

protected:
    DialogsHost &host;
};

} // namespace corvanta
