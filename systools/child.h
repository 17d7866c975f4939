#pragma once

#include "base/files.h"
#include "systools/spawn.h"

#include <csignal>
#include <optional>
#include <sys/types.h>

// A started child as the runner keeps it until it is reaped. Whatever way the run ends,
// everything it started is ended before the child is reaped, and nothing else is signalled: in
// the runs' PID namespace, the namespace's first process ends all in it (and is itself killed,
// ending the namespace, when it does not); without one, the child's process group, which is
// provably the child's while the child is unreaped (its number, and its group's, are its own
// until then).
namespace quorell {

// While it lives, a finished child waits for the runner to reap it: with SIGCHLD ignored (or
// SA_NOCLDWAIT) the kernel would reap it at once and give its number to anyone. The disposition
// is put back as it was afterwards.
class ChildrenWaitToBeReaped {
public:
    ChildrenWaitToBeReaped();
    ~ChildrenWaitToBeReaped();
    ChildrenWaitToBeReaped(const ChildrenWaitToBeReaped &) = delete;
    ChildrenWaitToBeReaped &operator=(const ChildrenWaitToBeReaped &) = delete;

private:
    struct sigaction previous_ { };
    bool changed_ = false;
};

class Child {
public:
    // Takes over what Start made, and tells the client's signal handlers of it.
    explicit Child(SpawnPlan::Started &started);
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    // A descriptor that polls readable when the child has ended; -1 where there is none, and
    // the caller looks now and then instead.
    int ExitFd() const { return pidfd_.Get(); }

    // Whether the child has ended, without reaping it.
    bool HasEnded();

    // Kills everything the run started, once.
    void End();

    // Ends what the run started and reaps the child: its wait status, or nothing when it could
    // not be had.
    std::optional<int> EndAndReap();

private:
    pid_t pid_;
    pid_t init_;
    UniqueFd pidfd_;
    bool ended_ = false;
    bool done_ = false; // reaped
    int status_ = 0;
};

} // namespace quorell
