#pragma once

#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace corvanta {

// The state of the scan slot and of the running scan, as the screens show it. Owned by
// the volumes part; the scan and its triggers report through the operations, each of
// which sends one change notification. Everyone else reads.
class ScanProgress final {
public:
    explicit ScanProgress(std::function<void()> notify)
        : m_notify(std::move(notify))
        , m_waiters(std::make_shared<SlotWaiters>())
    { }
    ScanProgress(const ScanProgress &) = delete;
    ScanProgress &operator=(const ScanProgress &) = delete;

    bool scanning() const { return m_scanning; }
    bool scanCancelRequested() const { return m_scanCancelRequested; }
    // The running scan's stop request, readable from any thread: the file workers
    // watch it while the scan itself waits for them. A new one for every started slot.
    std::shared_ptr<const std::atomic_bool> stopToken() const { return m_stopToken; }
    bool startNowRequested() const { return m_startNowRequested; }
    qint64 scanProcessedCount() const { return m_scanProcessedCount; }
    qint64 scanAddedCount() const { return m_scanAddedCount; }
    const QString &scanCurrentFolder() const { return m_scanCurrentFolder; }
    const QString &scanVolumeLabel() const { return m_scanVolumeLabel; }
    const QString &pauseText() const { return m_pauseText; }
    std::optional<qint64> lastScanEndedAt() const { return m_lastScanEndedAt; } // monotonic ms
    std::optional<qint64> lastQuickRefreshAt() const { return m_lastQuickRefreshAt; } // monotonic ms

    // The slot taken: the count starts again and an old stop request is dropped.
    void markStarted();
    // The slot freed at `nowMs`.
    void markEnded(qint64 nowMs);
    void requestCancel();
    // The user asked to go on although the computer is in use; clears the pause text.
    void requestStartNow();
    void clearStartNow();
    void noteQuickRefresh(qint64 nowMs);
    // Counts as a scan's end for the pin refresh, which keeps the pins shown shortly
    // after one (the detail panel closing); nothing on screen changes, so no notification.
    void stampScanEnded(qint64 nowMs) { m_lastScanEndedAt = nowMs; }

    void showVolumeLabel(const QString &label);
    void showProcessed(qint64 count);
    void showProgress(qint64 count, const QString &folder);
    // The walk is over: the last count, no current folder.
    void showWalkDone(qint64 count);
    void resetAdded();
    void addAdded(qint64 rows);
    void showPause(const QString &text);
    void clearPause();

    // The queue of the waiting entry (ScanRunClaim::claimWhenFree). Every clearing of
    // `scanning` hands the slot to the first waiter: the slot is marked started again
    // and `granted` runs. A stop request drops every waiter: `dropped` runs. Either
    // callback runs once, after the waiter left the queue.
    class SlotTicket;
    SlotTicket addSlotWaiter(std::function<void()> granted, std::function<void()> dropped);
    int slotWaiterCount() const { return int(m_waiters->queue.size()); }

private:
    struct SlotWaiter {
        quint64 id;
        std::function<void()> granted;
        std::function<void()> dropped;
    };
    struct SlotWaiters {
        quint64 nextId = 0;
        std::deque<SlotWaiter> queue;
    };

    template<typename F>
    void change(F &&apply)
    {
        apply();
        if (m_notify)
            m_notify();
    }

    std::function<void()> m_notify;
    bool m_scanning = false;
    bool m_scanCancelRequested = false;
    std::shared_ptr<std::atomic_bool> m_stopToken = std::make_shared<std::atomic_bool>(false);
    bool m_startNowRequested = false;
    qint64 m_scanProcessedCount = 0;
    qint64 m_scanAddedCount = 0;
    QString m_scanCurrentFolder;
    QString m_scanVolumeLabel;
    QString m_pauseText;
    std::optional<qint64> m_lastScanEndedAt;
    std::optional<qint64> m_lastQuickRefreshAt;
    std::shared_ptr<SlotWaiters> m_waiters;
};

// One waiter's place in the queue; it may outlive the progress it queued at.
class ScanProgress::SlotTicket final {
public:
    SlotTicket() = default;
    // Leaves the queue without either callback; false when no longer queued.
    bool withdraw();

private:
    friend class ScanProgress;
    SlotTicket(std::weak_ptr<SlotWaiters> waiters, quint64 id)
        : m_waiters(std::move(waiters))
        , m_id(id)
    { }
    std::weak_ptr<SlotWaiters> m_waiters;
    quint64 m_id = 0;
};

} // namespace corvanta
