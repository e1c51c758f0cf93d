#pragma once

#include <QList>
#include <QObject>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "safety/integrity_check.h"

namespace corvanta {

// The integrity check and its repair as the verify dialog shows them. It belongs to
// the safety part, one run at a time: closing the dialog never stops it, and a dialog
// opened meanwhile shows the running or fixing view, then the summary.
class VerifyRun final : public QObject {
    Q_OBJECT
public:
    explicit VerifyRun(std::function<IntegrityServices()> services);
    ~VerifyRun() override;

    bool running() const { return m_running; }
    bool applying() const { return m_applying; }
    const std::optional<QList<CopyIssue>> &results() const { return m_results; }
    qint64 doneCount() const { return m_doneCount; }
    qint64 totalCount() const { return m_totalCount; }
    qint64 foundCount() const { return m_foundCount; }
    qint64 appliedCount() const { return m_appliedCount; }
    // Issues Proceed works on (the repair and re-request groups).
    qint64 applyTotal() const { return m_applyTotal; }
    // Proceed has run on the results shown: they stand for the state before the repair.
    bool applied() const { return m_applied; }
    // No run is going and no dialog is open.
    bool idle() const { return !m_running && !m_applying && m_openDialogs == 0; }

    // Start: a check, unless one runs or a repair does.
    QCoro::Task<> runVerify();
    // Proceed: the repair of the current results' fixable issues.
    QCoro::Task<> runApply();
    // Back: the intro view again.
    void back();
    // A dialog opened or closed; the last one closing on an idle run forgets its results.
    void dialogOpened();
    void dialogClosed();

signals:
    void changed();

private:
    void change(const std::function<void()> &step);

    std::function<IntegrityServices()> m_services;
    bool m_running = false;
    bool m_applying = false;
    std::optional<QList<CopyIssue>> m_results;
    qint64 m_doneCount = 0;
    qint64 m_totalCount = 0;
    qint64 m_foundCount = 0;
    qint64 m_appliedCount = 0;
    qint64 m_applyTotal = 0;
    bool m_applied = false;
    int m_openDialogs = 0;
};

// Opens the verify dialog over `uiContext` and returns at once; `closed` runs when it
// has gone. Set by the screens' side when the library loads, replaced in tests.
using VerifyDialogPresenter = std::function<void(QObject *uiContext, VerifyRun &run, std::function<void()> closed)>;
// Answers the presenter it replaced.
VerifyDialogPresenter setVerifyDialogPresenter(VerifyDialogPresenter presenter);
const VerifyDialogPresenter &verifyDialogPresenter();

} // namespace corvanta
