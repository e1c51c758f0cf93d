#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

// True when keyboard and mouse have been left alone for at least `minutes`. Where the
// system offers no idle time at all the computer counts as idle (noted once in the
// log); an error of a source that works counts as busy. Never fails.
QCoro::Task<bool> isSystemIdle(int minutes = 5);

namespace detail {
// Tests only: the "no source" notice may be logged again.
void resetIdleNoticeForTesting();
} // namespace detail

} // namespace corvanta
