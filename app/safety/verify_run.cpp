/*
 * Runs a check and then a repair as coroutines, holding progress and results as one state for the
 * dialogs to read. runVerify fills m_results, runApply repairs the fixable part of them, and back
 * or the last dialog's closing drops them. Both coroutines return at once while either flag is
 * set, so check and repair cannot overlap. A separate process-wide slot holds the function that
 * opens the dialog.
 */
#include "safety/verify_run.h"

#include <QPointer>

#include "catalogue/settings_store.h"
#include "safety/file_issues.h"

namespace corvanta {
namespace {

VerifyDialogPresenter &presenterSlot()
{
    // Built on first call, so a setter running during another unit's static initialisation still
    // finds a constructed slot.
    static VerifyDialogPresenter presenter;
    return presenter;
}

} // namespace

VerifyDialogPresenter setVerifyDialogPresenter(VerifyDialogPresenter presenter)
{
    return std::exchange(presenterSlot(), std::move(presenter));
}

const VerifyDialogPresenter &verifyDialogPresenter()
{
    return presenterSlot();
}

VerifyRun::VerifyRun(std::function<IntegrityServices()> services)
    : m_services(std::move(services))
{ }

VerifyRun::~VerifyRun() = default;

void VerifyRun::change(const std::function<void()> &step)
{
    // The step finishes before the signal, so a listener sees m_doneCount and m_totalCount from
    // the same report.
    step();
    emit changed();
}

QCoro::Task<> VerifyRun::runVerify()
{
    if (m_running || m_applying)
        co_return;
    // Set before the first suspension, so a second call meanwhile stops at the guard.
    change([this] {
        m_running = true;
        m_doneCount = m_totalCount = m_foundCount = 0;
        m_results.reset();
    });
    // The run may be destroyed while this coroutine is suspended; callbacks and the tail test this
    // pointer before touching members.
    QPointer<VerifyRun> self(this);
    const IntegrityServices services = m_services();
    QList<CopyIssue> found;
    try {
        QCoro::Task<QList<CopyIssue>> check = retroVerify(
            services,
            [self](qsizetype count) {
                if (self)
                    self->change([&] { self->m_foundCount = count; });
            },
            [self](qint64 done, qint64 total) {
                if (self)
                    self->change([&] {
                        self->m_doneCount = done;
                        self->m_totalCount = total;
                    });
            });
        found = co_await std::move(check);
        if (found.isEmpty() && services.catalogue) {
            // A clean check clears the warnings of earlier checks, not the thumbnails'.
            const SettingsStore settings(*services.catalogue);
            QCoro::Task<> clearing = removeFileIssueReasons(
                settings, *services.catalogue, {QStringLiteral("hashMismatch"), QStringLiteral("fileMissing")});
            co_await std::move(clearing);
        }
    } catch (const std::exception &) {
        // retroVerify logs its own failures; the summary shows what was found.
    }
    if (!self)
        co_return;
    // An empty list still engages m_results: that means a finished check, while nullopt means
    // none.
    change([this, &found] {
        m_running = false;
        m_results = found;
    });
}

QCoro::Task<> VerifyRun::runApply()
{
    if (m_running || m_applying || !m_results)
        co_return;
    QList<CopyIssue> fixable;
    for (const CopyIssue &issue : *m_results) {
        if (issue.action() == RepairAction::repair || issue.action() == RepairAction::reRequest)
            fixable.append(issue);
    }
    change([this, &fixable] {
        m_applying = true;
        m_appliedCount = 0;
        m_applyTotal = fixable.size();
    });
    QPointer<VerifyRun> self(this);
    qint64 applied = 0;
    try {
        QCoro::Task<qint64> apply = retroApply(m_services(), fixable, [self](qint64 done, qint64) {
            if (self)
                self->change([&] { self->m_appliedCount = done; });
        });
        applied = co_await std::move(apply);
    } catch (const std::exception &) {
        // retroApply logs each issue's failure itself.
    }
    if (!self)
        co_return;
    change([this, applied] {
        m_appliedCount = applied;
        m_applying = false;
    });
}

void VerifyRun::back()
{
    if (m_running || m_applying)
        return;
    change([this] { m_results.reset(); });
}

void VerifyRun::dialogOpened()
{
    ++m_openDialogs;
}

void VerifyRun::dialogClosed()
{
    // A surplus close must not make the count negative, or idle() would stay false after the next
    // open and close.
    if (m_openDialogs > 0)
        --m_openDialogs;
    // Closing during a run keeps the state for the next dialog.
    if (idle() && m_results)
        change([this] { m_results.reset(); });
}

} // namespace corvanta
