/*
 * Runs tasks nobody awaits inside guard(), which logs whatever they throw. The form with a context
 * wraps task and `then` into one task first, so errors from either end up in the same log.
 */
#include "core/detached.h"

#include "core/log_service.h"

namespace corvanta {
namespace {

QCoro::Task<> guard(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        LogService::logUncaughtError(describeException(std::current_exception()), currentStackTrace());
    }
}

} // namespace

void runDetached(QCoro::Task<> task)
{
    // The coroutine frame of guard() keeps itself alive until it finishes.
    guard(std::move(task));
}

QCoro::Task<> detail::thenWhileAlive(QPointer<QObject> context, QCoro::Task<> task, std::function<void()> then)
{
    // A throw here skips `then`.
    co_await std::move(task);
    if (context)
        then();
}

void runDetached(QObject *context, QCoro::Task<> task, std::function<void()> then)
{
    runDetached(detail::thenWhileAlive(QPointer<QObject>(context), std::move(task), std::move(then)));
}

} // namespace corvanta
