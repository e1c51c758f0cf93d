#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace corvanta {

class DialogsHost;

// The dialogs the shell opens that belong to the dialogs work.
class DialogsPart {
    Q_DISABLE_COPY_MOVE(DialogsPart)
public:
    explicit DialogsPart(DialogsHost &host);
    virtual ~DialogsPart();

    // The end-user agreement: true once accepted; declining only closes the
    // window and keeps the dialog open. Answers false while no dialog exists.
    virtual QCoro::Task<bool> endUserAgreement();

protected:
    DialogsHost &host;
};

} // namespace corvanta
