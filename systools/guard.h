#pragma once

#include "systools/spawn.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Nothing the client starts outlives it. While the runner waits for a child, the child is
// known here, so that every way out of the client ends it first: a signal that would end the
// client, the error report's "End program", and, through the guard program, a SIGKILL or a
// crash. With Linux's extras the child is also killed by the kernel when the client ends (so a
// guard killed with the client changes nothing for the child itself), and the client is a child
// subreaper, so that what the child started and left behind comes back to it. A group or a
// session is only ever signalled while it is provably the child's: its leader not yet reaped,
// or through a pidfd that names it.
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
//   child's group and session and then end the process as their default would (a child leads
//   a session of its own, out of reach of the signals a terminal sends to the client's group);
// - the guard program at guardProgram is started before the runner's next child, and again
//   whenever it has gone; while none can be started, no child is;
// - a child subreaper, where the system has them.
// With an empty guardProgram children run unguarded, and the process is no subreaper (a program
// of the tests', say).
// Nothing else in the client changes these dispositions.
void GuardChildren(const std::string &guardProgram);

// Starts the guard program unless it runs. False when there is none to start, or it could not
// be started.
bool EnsureChildGuard();

// Kills the process group and the session of the child that runs now, if any. For ways out of
// the client that skip the runner's own clean-up (std::_Exit). Async-signal-safe.
void EndRunningChild();

// The runner's side, for the time it waits for one child.
class RunningChild {
public:
    // Starts the guard, when one is set and none runs, before the child starts.
    RunningChild();
    ~RunningChild();
    RunningChild(const RunningChild &) = delete;
    RunningChild &operator=(const RunningChild &) = delete;

    // Why no child may be started: a guard is set, and none runs or could be started. None when
    // a child may start.
    SpawnFailure Refusal() const { return refusal_; }

    // The child, leader of its session and group, has started. groupIsTheirs: the child cannot
    // be reaped behind the runner's back (SIGCHLD is not ignored), so its number names its
    // group until the runner reaps it. Otherwise pidfd (or -1) is the only safe way to reach it.
    // startTime proves its number to the guard where there is no pidfd. A failure when the guard
    // could not be told: the child is then to be ended at once.
    SpawnFailure Started(pid_t pid, bool groupIsTheirs, int pidfd, std::uint64_t startTime);

    // A descriptor that polls readable (or hung up) once the guard has gone; -1 when there is
    // no guard.
    int GuardFd() const;
    // The guard has gone while the child runs: another is started and told of the child. A
    // failure when that could not be done: the child is then to be ended.
    SpawnFailure GuardGone();

    // The group has been killed, or the child is about to be reaped: nothing of it can be
    // signalled by number any longer.
    void Ended();

    // What became of the guard during the run, for a log; empty when nothing did.
    const std::string &Note() const { return note_; }

private:
    SpawnFailure refusal_;
    std::string note_;
    pid_t pid_ = 0;
    int pidfd_ = -1;
    std::uint64_t startTime_ = 0;
};

} // namespace quorell
