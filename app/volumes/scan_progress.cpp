/*
 * Keeps the state of the one scan slot and the queue of those waiting for it, with the displayed
 * fields updated through change(). markStarted takes the slot and markEnded frees it, handing it
 * to the oldest waiter if there is one. requestCancel stops the current run and empties the queue,
 * so a waiter is either granted, dropped or withdrawn through its ticket.
 */
#include "volumes/scan_progress.h"

namespace corvanta {

void ScanProgress::markStarted()
{
    change([this] {
        m_scanning = true;
        m_scanProcessedCount = 0;
        m_scanCancelRequested = false;
        // A new token for each run: code still holding the previous one keeps seeing its own stop
        // flag, and an old cancel cannot stop the new scan.
        m_stopToken = std::make_shared<std::atomic_bool>(false);
    });
}

void ScanProgress::markEnded(qint64 nowMs)
{
    change([this, nowMs] {
        m_scanning = false;
        m_lastScanEndedAt = nowMs;
    });
    // The slot goes straight to the first waiter, so no trigger slips in between.
    if (m_scanning || m_waiters->queue.empty())
        return;
    // Taken off the queue before its callback runs, so the callback may add waiters. With A and B
    // queued, A starts now and B waits for the next markEnded.
    SlotWaiter next = std::move(m_waiters->queue.front());
    m_waiters->queue.pop_front();
    markStarted();
    next.granted();
}

void ScanProgress::requestCancel()
{
    m_stopToken->store(true);
    change([this] { m_scanCancelRequested = true; });
    std::deque<SlotWaiter> dropped;
    // Swapped out first, so a waiter added by one of these callbacks joins the emptied queue and
    // is not dropped by this loop.
    dropped.swap(m_waiters->queue);
    for (SlotWaiter &waiter : dropped)
        waiter.dropped();
}

ScanProgress::SlotTicket ScanProgress::addSlotWaiter(std::function<void()> granted, std::function<void()> dropped)
{
    const quint64 id = ++m_waiters->nextId;
    m_waiters->queue.push_back({id, std::move(granted), std::move(dropped)});
    return SlotTicket(m_waiters, id);
}

bool ScanProgress::SlotTicket::withdraw()
{
    // The ticket does not keep the queue alive. True means the waiter was still queued and neither
    // callback will run; after a grant, a drop or an earlier withdrawal the answer is false.
    const std::shared_ptr<SlotWaiters> waiters = m_waiters.lock();
    if (!waiters)
        return false;
    return std::erase_if(waiters->queue, [this](const SlotWaiter &waiter) { return waiter.id == m_id; }) > 0;
}

void ScanProgress::requestStartNow()
{
    change([this] {
        m_startNowRequested = true;
        m_pauseText.clear();
    });
}

void ScanProgress::clearStartNow()
{
    change([this] { m_startNowRequested = false; });
}

void ScanProgress::noteQuickRefresh(qint64 nowMs)
{
    change([this, nowMs] { m_lastQuickRefreshAt = nowMs; });
}

void ScanProgress::showVolumeLabel(const QString &label)
{
    change([this, &label] { m_scanVolumeLabel = label; });
}

void ScanProgress::showProcessed(qint64 count)
{
    change([this, count] { m_scanProcessedCount = count; });
}

void ScanProgress::showProgress(qint64 count, const QString &folder)
{
    change([this, count, &folder] {
        m_scanProcessedCount = count;
        m_scanCurrentFolder = folder;
    });
}

void ScanProgress::showWalkDone(qint64 count)
{
    change([this, count] {
        m_scanProcessedCount = count;
        m_scanCurrentFolder.clear();
    });
}

void ScanProgress::resetAdded()
{
    // markStarted leaves this count alone, so it needs its own reset.
    change([this] { m_scanAddedCount = 0; });
}

void ScanProgress::addAdded(qint64 rows)
{
    change([this, rows] { m_scanAddedCount += rows; });
}

void ScanProgress::showPause(const QString &text)
{
    change([this, &text] { m_pauseText = text; });
}

void ScanProgress::clearPause()
{
    change([this] { m_pauseText.clear(); });
}

} // namespace corvanta
