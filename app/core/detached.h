#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace corvanta {

// Starts a task nobody awaits. QCoro drops the exception of such a task, so this
// catches it and writes "UNCAUGHT: <what>" and "STACK: <trace>" to the log.
// Every task started without awaiting goes through here.
void runDetached(QCoro::Task<> task);

namespace detail {
template<typename T>
QCoro::Task<> thenWhileAlive(QPointer<QObject> context, QCoro::Task<T> task, std::function<void(T)> then)
{
    T value = co_await std::move(task);
    if (context)
        then(std::move(value));
}
QCoro::Task<> thenWhileAlive(QPointer<QObject> context, QCoro::Task<> task, std::function<void()> then);
} // namespace detail

// The same for work that belongs to `context`: `then` gets the task's result only while
// the context still exists, so what would follow the wait is dropped once its owner is
// gone and needs no check of its own.
template<typename T>
void runDetached(QObject *context, QCoro::Task<T> task, std::function<void(T)> then)
{
    runDetached(detail::thenWhileAlive<T>(QPointer<QObject>(context), std::move(task), std::move(then)));
}
void runDetached(QObject *context, QCoro::Task<> task, std::function<void()> then);

} // namespace corvanta
