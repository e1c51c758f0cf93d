// The safety part's side of the integrity check: its services and the verify dialog.
#include <QPointer>

#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/verify_run.h"

namespace corvanta {
namespace {

// A finished task that answers false, for callers who must be given a task even when the part
// behind the callback is gone.
QCoro::Task<bool> refused()
{
    co_return false;
}

} // namespace

IntegrityServices SafetyPart::integrityServices()
{
    IntegrityServices services;
    services.catalogue = host.catalogueDatabase();
    services.volumeRoots = host.volumeRoots();
    // Both callbacks use `this`, which a long check or repair could outlive. The pointer empties
    // when the host's context is destroyed: from then on the Trash step answers false and holds
    // are dropped.
    QPointer<QObject> context(host.context());
    services.moveToTrash
        = [this, context](QString path) { return context ? moveToSystemTrash(std::move(path)) : refused(); };
    services.holdWatchedPath = [this, context](QString path, qint64 untilMs) {
        if (context)
            host.holdWatchedPath(path, untilMs);
    };
    services.writer = repairWriterForTesting;
    return services;
}

QCoro::Task<> SafetyPart::showVerifyDialog()
{
    const VerifyDialogPresenter &presenter = verifyDialogPresenter();
    if (!presenter || !host.homeExists())
        co_return;
    // The closing callback keeps its own share of this guard, so the dialog still counts as open
    // after this coroutine returns.
    std::shared_ptr<void> shown = host.markDialogOpen();
    m_verifyRun->dialogOpened();
    QPointer<VerifyRun> run(m_verifyRun.get());
    presenter(host.uiContext(), *m_verifyRun, [run, shown]() mutable {
        if (run)
            run->dialogClosed();
        // The map comes back with the guard.
        shown.reset();
    });
}

} // namespace corvanta
