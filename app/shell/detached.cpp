#include "shell/detached.h"

#include "shell/log_service.h"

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

} // namespace corvanta
