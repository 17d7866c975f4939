#pragma once

#include <csignal>
#include <sys/types.h>

// Nothing the client starts outlives it. While the runner waits for a child, the child's
// process group is known here, so that every way out of the client ends it first: a signal
// that would end the client, the error report's "End program", and, through the guard, a
// SIGKILL or a crash.
namespace quorell {

// Starts the guard: a few lines of /bin/sh in a process group of their own, reading from one
// end of a socket pair which group runs. When the client ends, however it ends, the socket
// reads end of file and the guard kills that group, then ends itself. False when it could not be
// started; the client then runs without it.
bool StartChildGuard();

// Has the runner start the guard (StartChildGuard) before the first child it runs, so that a
// client that never runs one never pays for it, nor does its start.
void EnableChildGuard();

// Kills the process group of the child that runs now, if any. For ways out of the client that
// skip the runner's own clean-up (std::_Exit).
void EndRunningChild();

// The runner's side, for the time it waits for one child. SIGHUP, SIGINT, SIGQUIT and SIGTERM
// (where the client left them at their default) kill the running child's group before they
// end the client: a child leads a group of its own, out of reach of the signals a terminal
// sends to the client's group.
class RunningChild {
public:
    RunningChild();
    ~RunningChild();
    RunningChild(const RunningChild &) = delete;
    RunningChild &operator=(const RunningChild &) = delete;

    // The child, leader of its group, has started.
    void Started(pid_t group);
    // The group has been killed: nothing of it can run on, though its leader is not reaped.
    void Ended();
};

} // namespace quorell
