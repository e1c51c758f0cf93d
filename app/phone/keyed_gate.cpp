/*
 * Lets coroutines through one at a time per key by chaining futures: each entrant waits for the
 * one before it and leaves its own future as the new tail.
 */
#include "phone/keyed_gate.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace corvanta {

namespace {

class Turn final {
public:
    Turn(std::shared_ptr<QPromise<void>> promise, std::function<void()> leave)
        : m_promise(std::move(promise))
        , m_leave(std::move(leave))
    { }
    ~Turn()
    {
        // Passes the turn on first; the entry goes only when nobody holds or awaits the key.
        m_promise->finish();
        m_leave();
    }
    Q_DISABLE_COPY_MOVE(Turn)

private:
    std::shared_ptr<QPromise<void>> m_promise;
    std::function<void()> m_leave;
};

} // namespace

QCoro::Task<KeyedGate::Hold> KeyedGate::enter(QString key)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    Entry &entry = m_entries[key];
    // The entry is not touched after the wait, when the hash may have changed.
    QFuture<void> previous = entry.users > 0 ? entry.tail : QtFuture::makeReadyFuture();
    entry.tail = promise->future();
    ++entry.users;
    // Made before the wait, so the turn passes on even if this waiter never resumes.
    Hold hold = std::make_shared<Turn>(std::move(promise), [this, key] { leave(key); });
    if (!previous.isFinished())
        co_await previous;
    co_return hold;
}

void KeyedGate::leave(const QString &key)
{
    const auto it = m_entries.find(key);
    if (it != m_entries.end() && --it->users == 0)
        m_entries.erase(it);
}

} // namespace corvanta
