#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

// Ending a child's process group only while the group is provably the child's. A process id
// is a number the system gives out again once the process it named has been reaped; a group
// id is the same number. Signalling a group by number after its leader was reaped (by a
// parent that ignores SIGCHLD, or by init once the client is gone) could reach whoever has
// taken that number since. The child guard, which outlives the client, ends a group only
// through this proof.
namespace quorell {

// What is known of a process now; nothing when there is none by that id. Async-signal-safe.
struct ProcessState {
    std::uint64_t startTime = 0; // since boot, in the system's own unit
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    bool stopped = false;
    bool ended = false; // ended, waiting to be reaped
};
std::optional<ProcessState> ReadProcessState(pid_t pid);

// A child as its guard knows it: its id, and what proves that id still names it: a pidfd
// opened while the child was provably the client's (unreaped), which names that process
// whatever becomes of the number; else its start time, which no later process of that number
// shares.
struct ChildHandle {
    pid_t pid = 0;
    int pidfd = -1;
    std::uint64_t startTime = 0;
};

// How EndChildGroup signals the group when it has a pidfd.
enum class GroupSignal {
    Best, // through the pidfd where the kernel can (Linux 6.9), else as StopFirst
    StopFirst, // stop the leader, check it, then the group by number: any kernel
};

enum class GroupEnd {
    Killed, // the group was killed
    LeaderOnly, // the leader would not stop in time: killed alone, the group left
    NotProvable, // the leader is gone, has ended or is another process: nothing was signalled
};

// Kills the process group that child leads, if that group is provably still the child's;
// otherwise signals nothing. Where the kernel cannot signal a group through a pidfd, or there is
// no pidfd, the leader is stopped first: a stopped process cannot end by itself, so while it has
// not ended its number, and its group's, stay its own until the group is killed.
GroupEnd EndChildGroup(const ChildHandle &child, GroupSignal how = GroupSignal::Best,
    std::chrono::milliseconds stopBound = std::chrono::seconds(1));

} // namespace quorell
