#pragma once

#include <QFuture>
#include <QPromise>

#include <memory>

namespace corvanta {

// A one-time signal that any number of tasks can await (co_await future()).
class Completer final {
public:
    Completer() { m_promise.start(); }
    ~Completer()
    {
        if (!m_done)
            m_promise.finish();
    }
    Completer(const Completer &) = delete;
    Completer &operator=(const Completer &) = delete;

    QFuture<void> future() { return m_promise.future(); }
    bool isCompleted() const { return m_done; }
    void complete()
    {
        if (m_done)
            return;
        m_done = true;
        m_promise.finish();
    }

private:
    QPromise<void> m_promise;
    bool m_done = false;
};

} // namespace corvanta
