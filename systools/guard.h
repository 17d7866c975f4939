#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Nothing the client starts outlives it. While the runner waits for a child, the child's
// process group is known here, so that every way out of the client ends it first: a signal
// that would end the client, the error report's "End program", and, through the guard
// program, a SIGKILL or a crash. A group is only ever signalled while it is provably the
// child's: its leader not yet reaped, or through a pidfd that names it.
namespace quorell {

// The guard program, a small program of the client's own (systools/guardmain.cpp) that
// stands beside the client's executable.
inline constexpr std::string_view kGuardProgramName = "quorell-guard";

// Sets the process up, once at its start, to run children that never outlive it:
// - SIGCHLD back to its default action, whatever the process inherited (a launcher may leave
//   it ignored, and the kernel would then reap a finished child at once and free its number
//   for anyone to take), so that a child stays unreaped, and its group id its own, until the
//   runner has killed its group and reaped it;
// - SIGHUP, SIGINT, SIGQUIT and SIGTERM, where left at their default, kill the running
//   child's group and then end the process as their default would (a child leads a group of
//   its own, out of reach of the signals a terminal sends to the client's group);
// - the guard program at guardProgram (none when empty) is started before the runner's next
//   child, and again before a child whenever it has ended.
// Nothing else in the client changes these dispositions.
void GuardChildren(const std::string &guardProgram);

// Starts the guard program unless it runs; one that has ended is reaped first. False when
// there is none to start, or it could not be started: the client then runs unguarded.
bool EnsureChildGuard();

// Kills the process group of the child that runs now, if any. For ways out of the client that
// skip the runner's own clean-up (std::_Exit). Async-signal-safe.
void EndRunningChild();

// The runner's side, for the time it waits for one child.
class RunningChild {
public:
    // Starts the guard, when there is one, before the child starts.
    RunningChild();
    ~RunningChild();
    RunningChild(const RunningChild &) = delete;
    RunningChild &operator=(const RunningChild &) = delete;

    // The child, leader of its group, has started. groupIsTheirs: the child cannot be reaped
    // behind the runner's back (SIGCHLD is not ignored), so its number names its group until
    // the runner reaps it. Otherwise pidfd (or -1) is the only safe way to reach it.
    void Started(pid_t pid, bool groupIsTheirs, int pidfd);
    // The group has been killed, or the child is about to be reaped: nothing of it can be
    // signalled by number any longer.
    void Ended();
};

} // namespace quorell
