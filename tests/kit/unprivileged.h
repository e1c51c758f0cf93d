#pragma once

namespace corvanta::testing {

// For a test about what an ordinary user cannot read or write: root reads everything, so
// as root this runs the same test again in a child process as the user "nobody" (the
// test's binary, filtered to this test) and takes over its verdict.
// True: the caller is an ordinary user already and goes on with the test. False: the
// caller returns at once (the child ran it, or it was skipped with the reason).
//     if (!continueUnprivileged())
//         return;
[[nodiscard]] bool continueUnprivileged();

} // namespace corvanta::testing
