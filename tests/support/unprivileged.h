#pragma once

// Checks that need an ordinary user. File modes mean nothing to root, which is who runs the
// tests in CI: there a check runs in a forked child that has become "nobody", and reports
// through its exit status. The child touches no QtTest state and leaves with _exit, so the
// test's own output and cleanup happen once, in the parent.

#include <functional>
#include <string>

namespace quorell::test {

// Exit codes of the checks that run in a child process.
inline constexpr int kPassed = 0;
inline constexpr int kFailed = 1;
inline constexpr int kSkipped = 77; // the machine cannot provide the setting (no namespaces, ...)

// Says on standard error what failed, and gives kFailed.
int ChildFailure(const std::string &what);

// Runs check in a forked child and gives its exit status.
int RunInChild(const std::function<int()> &check);

// Runs check as an unprivileged user: directly for an ordinary user, as "nobody" in a child
// for root.
int AsUnprivilegedUser(const std::function<int()> &check);

} // namespace quorell::test
