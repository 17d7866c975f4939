#pragma once

#include "base/files.h"

#include <sys/types.h>

// A pidfd names one process for as long as the descriptor is open, whatever becomes of its
// number: the safe way to signal a process that is not, or is no longer, provably an unreaped
// child of this one. Linux 5.3 and later; elsewhere, and in the portable build, none is ever
// opened, and callers fall back on what they can prove by other means. Every call but
// OpenPidfd is async-signal-safe.
namespace quorell {

// A pidfd for pid; not open (errno set) where the system gives none: ENOSYS without pidfds.
UniqueFd OpenPidfd(pid_t pid);

// Whether the pidfd's process is a child of this process (waitid answers for one's own children
// alone), not yet reaped.
bool NamesOurChild(int pidfd);

// Whether its process has ended (it may be waiting to be reaped).
bool HasEnded(int pidfd);

// Whether its process has not been reaped yet, ended or not: until then its number is its own,
// and so are the numbers of the group and the session it leads.
bool NotReaped(int pidfd);

// Sends signal to the pidfd's process; with group, to the process group it leads, named by the
// process itself (Linux 6.9; older kernels refuse with EINVAL). -1 with errno when it failed.
int SignalThrough(int pidfd, int signal, bool group = false);

// SIGKILL to the group the pidfd's process leads, and to the process itself in case the kernel
// cannot name the group. True when either was signalled.
bool KillGroupThrough(int pidfd);

} // namespace quorell
