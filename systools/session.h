#pragma once

#include "systools/groupend.h"

#include <chrono>
#include <cstdint>
#include <sys/types.h>

// A child leads a session of its own, so whatever it starts stays in that session even when it
// leaves the child's process group (setpgid), until it starts a session of its own (setsid).
// The session is how its descendants are found once the child and its group are gone; the
// client is a child subreaper, so that those whose parents have ended come back to it rather
// than to init. Linux only (/proc, prctl, pidfds); elsewhere nothing is found, and a child's
// descendants that left its group are out of reach.
namespace quorell {

// Makes this process a child subreaper, or no longer one; false where there is none.
bool SetSubreaper(bool on);
// Whether it is one now.
bool IsSubreaper();

// For the runner, once it has reaped a child that led `session`: kills and reaps this
// process's children in that session (descendants of the child that came back to it), level by
// level, until none is left or `bound` has passed; children it adopted from elsewhere that have
// ended (a browser a link opened) are reaped too. A process with no children at all costs one
// call. False when some were still there at the bound.
bool EndAdopted(pid_t session, std::chrono::milliseconds bound);

// Kills every process in the session the child leads, each through a pidfd of its own checked to
// name a member of that session, provided the session is provably still the child's once they
// have been found: the child not reaped yet, or one of them, alive, started before
// `endedBefore` (a start time, in /proc's unit, at which the child was seen to have ended; 0 when
// not known). Again up to `passes` times, for what the killed ones started meanwhile. The
// number of processes killed. Async-signal-safe.
int EndSession(const ChildHandle &child, std::uint64_t endedBefore, int passes);

// The present moment in the unit of ProcessState::startTime; 0 where it cannot be told.
std::uint64_t StartTimeNow();

} // namespace quorell
