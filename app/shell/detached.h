#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

// Starts a task nobody awaits. QCoro drops the exception of such a task, so this
// catches it and writes "UNCAUGHT: <what>" and "STACK: <trace>" to the log.
// Every task started without awaiting goes through here.
void runDetached(QCoro::Task<> task);

} // namespace corvanta
