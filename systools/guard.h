#pragma once

#include "systools/spawn.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Nothing the client starts outlives it, and nothing else is ever signalled. Each run is
// contained by the kernel where it can be: in the runs' PID namespace, which holds nothing else
// while the run goes on, whose first process (the client's own) ends everything in it as the
// run ends and ends with the client, when the kernel kills everything in it, whatever session
// or group it made. Where no namespace can be made, the run's first process is the
// guard program, leading a session and a process group of its own: it starts the program, and
// kills its own group once the program has ended or the client has, however the client ended.
// The client itself signals only what it holds unreaped: the namespace's first process, or the
// guard's group. What leaves that group cannot be proven the run's, and is left alone.
namespace quorell {

// The guard program, a small program of the client's own (systools/guardmain.cpp) that stands
// beside the client's executable. Where no PID namespace can be made, the first process of each
// run; elsewhere, for an ordinary user, the first process of the user namespace in which the
// runs make their PID namespaces, for as long as its id maps are written.
inline constexpr std::string_view kGuardProgramName = "quorell-guard";

// What a run's guard is given beside the program's standard streams: the read end of a pipe
// that only the client writes to, which ends when the client does; and where it says how the
// program ended, in one GuardReport.
inline constexpr int kGuardLifeFd = 3;
inline constexpr int kGuardReportFd = 4;
struct GuardReport {
    enum Kind : std::int32_t { Ended, NotStarted };
    std::int32_t kind; // Ended: value is the program's wait status; NotStarted: its errno
    std::int32_t value;
};

// Sets the process up, once at its start, to run children that never outlive it:
// - SIGCHLD back to its default action, whatever the process inherited (a launcher may leave
//   it ignored, and the kernel would then reap a finished child at once and free its number
//   for anyone to take);
// - SIGHUP, SIGINT, SIGQUIT and SIGTERM, where left at their default, end the running child's
//   namespace or group and then the process as their default would (a child leads a session
//   of its own, out of reach of the signals a terminal sends to the client's group);
// - the guard program at guardProgram guards the runs that have no PID namespace, and makes the
//   user namespace of an ordinary user's; with none (empty: a program of the tests', say), such
//   runs have a process group of their own only, and nothing ends them with a client killed
//   outright but the kernel's PR_SET_PDEATHSIG for the child alone.
// Nothing else in the client changes these dispositions.
void GuardChildren(const std::string &guardProgram);

// The guard program that GuardChildren was given.
const std::string &GuardProgramPath();

// How the next run is contained: in the runs' PID namespace, inside userNamespace where that is
// not -1 (root needs none); or, where no namespace can be made, by its guard, and why.
struct Containment {
    bool pidNamespace = false;
    int userNamespace = -1;
    SpawnFailure refused;
};
Containment NextContainment();

// A run could not make its PID namespace: the later ones go without, for the same reason.
void NamespaceRefused(const SpawnFailure &why);

// The run that runs now, as kill(2) takes what ends it: the first process of its PID namespace,
// or minus its first process's group. Only while that process is unreaped.
void RunStarted(pid_t target);
// The runner takes the run back before it reaps anything. False when a signal handler has
// taken it, to end the run on the client's way out: the runner must then reap nothing.
bool RunEnding();

// Ends the run that runs now, if any. For ways out of the client that skip the runner's own
// clean-up (std::_Exit). Async-signal-safe.
void EndRunningChild();

} // namespace quorell
