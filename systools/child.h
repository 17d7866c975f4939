#pragma once

#include "base/files.h"
#include "systools/guard.h"
#include "systools/spawn.h"

#include <optional>
#include <sys/types.h>

// A started child as the runner keeps it until it is reaped: leader of a session and a process
// group of its own. Whatever way the run ends, the group is killed before the child is reaped:
// while SIGCHLD is not ignored the child stays unreaped until then, so its number is its group's
// and the kill cannot reach anyone else; where the kernel reaps children by itself, the group is
// reached only through the child's pidfd. Once the child is reaped, what it started that left
// its group and came back to the client (a child subreaper) is ended and reaped too.
namespace quorell {

class Child {
public:
    // Tells the guard (through running) of the child just started.
    Child(pid_t pid, RunningChild &running);
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    // None when the guard knows of the child (or there is no guard); otherwise why it could not
    // be told, and the child is to be ended at once.
    SpawnFailure Guarding() const { return guarding_; }

    // A descriptor that polls readable when the child has ended; -1 where there is none, and
    // the caller looks now and then instead.
    int ExitFd() const { return pidfd_.Get(); }

    // Whether the child has ended, without reaping it.
    bool HasEnded();

    void KillGroup();

    // Kills the group, reaps the child and ends what came back from it: its wait status, or
    // nothing when it was reaped already.
    std::optional<int> EndGroupAndReap();

private:
    pid_t pid_;
    RunningChild &running_;
    const bool groupIsTheirs_;
    UniqueFd pidfd_;
    SpawnFailure guarding_;
    bool killed_ = false;
    bool reaped_ = false;
};

} // namespace quorell
