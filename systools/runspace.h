#pragma once

#include "systools/spawn.h"

#include <sys/types.h>

// The runs' PID namespace (Linux's extras, kPidNamespaces): made at the first run that asks for
// one and kept for the client's life, inside the runs' user namespace for an ordinary user. Its
// first process is the client's own: it reaps what in the namespace loses its parent, ends
// everything else in it as each run ends (kill(-1), which reaches nothing outside it), and ends
// with the client (PR_SET_PDEATHSIG), when the kernel kills everything in the namespace,
// whatever session or group it made. So each run starts in a namespace that holds nothing else,
// and leaves nothing in it. Elsewhere these calls say that there are no namespaces, or do
// nothing.
namespace quorell {

// Whether a child could make a PID namespace now, in the user namespace userNamespace where that
// is not -1: nothing when it could, else the call that refused it.
SpawnFailure CanMakePidNamespace(int userNamespace);

// Where a run's program starts: the namespace's first process, the namespace, and the client's
// own PID namespace for its thread to come back to.
struct RunsNamespaceNow {
    pid_t init = 0;
    int pidNamespace = -1;
    int ownPidNamespace = -1;
};

// The runs' namespace, made now when there is none (or its first process has gone: it is
// reaped here), inside userNamespace where that is not -1; or why none could be made.
SpawnFailure EnsureRunsNamespace(int userNamespace, RunsNamespaceNow &now);

// A run's program has started in the namespace, by its number there: the namespace's first
// process ends the run's leftovers as soon as it ends. Should it not be told, it is killed,
// which ends the program with it.
void RunBeginsInNamespace(pid_t programInNamespace);

// Ends everything the run left in the runs' namespace whose first process is init, and the
// program too if it still runs, keeping the namespace for the next run: programEnded when the
// program has ended and its end could be seen by the first process (through a pidfd), which
// then has done so already or does so now. Should the first process not do so at once
// (stopped, say), it is killed, which ends the namespace with all in it, and the next run makes
// another.
void EndRunInNamespace(pid_t init, bool programEnded);

// Reaps the first process EndRunInNamespace killed, once the run's program has been reaped
// (it ends only once nothing else of its namespace is left).
void ReapEndedNamespace();

} // namespace quorell
