// quorell-guard: ends the client's running child, and whatever that child started, once the
// client has ended, however it ended (a SIGKILL or a crash included).
//
// The client starts it before its first child, with its end of a socket pair as standard
// input, and tells it of each child it starts, handing over the child's pidfd where there is
// one (systools/guardlink.h). When the client ends, its end of the socket closes; the guard then
// kills the latest child's process group and session, but only while they are provably still
// the child's (systools/groupend.h, systools/session.h). It uses nothing found through PATH, and
// acts on nothing but that end of the stream.
//
//   quorell-guard --client PID      (the client's number, for whoever reads ps)

#include "base/files.h"
#include "systools/groupend.h"
#include "systools/guardlink.h"
#include "systools/pidfd.h"
#include "systools/session.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

// The latest child, and when it was seen to have ended (0: not seen).
struct Latest {
    quorell::ChildHandle child;
    quorell::UniqueFd pidfd;
    std::uint64_t endedAt = 0;
};

// A pidfd for a child the client could not open one for (one descriptor too few, say): its
// start time proves that the number is still the child's once the pidfd holds it.
quorell::UniqueFd PidfdFor(const quorell::ChildHandle &child)
{
    quorell::UniqueFd pidfd = quorell::OpenPidfd(child.pid);
    if (!pidfd.IsOpen())
        return pidfd;
    const std::optional<quorell::ProcessState> state = quorell::ReadProcessState(child.pid);
    if (!state || state->startTime != child.startTime || state->ended)
        pidfd.Close();
    return pidfd;
}

} // namespace

int main()
{
    // A guard stopped when the client ends is sent SIGHUP, then SIGCONT, as its group is
    // orphaned: it carries on instead, and acts.
    std::signal(SIGHUP, SIG_IGN);
    // The client waits for this first process; the guard itself goes on in its child, nobody's
    // child of the client's.
    const pid_t guard = ::fork();
    if (guard < 0)
        return errno > 0 && errno < 256 ? errno : 1;
    if (guard > 0)
        return 0;

    Latest latest;
    for (;;) {
        pollfd watched[2] = {
            { STDIN_FILENO, POLLIN, 0 },
            { latest.endedAt == 0 ? latest.pidfd.Get() : -1, POLLIN, 0 },
        };
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (watched[1].revents != 0) {
            latest.endedAt = quorell::StartTimeNow();
            continue;
        }
        quorell::ChildHandle child;
        quorell::UniqueFd pidfd;
        switch (quorell::HearFromClient(STDIN_FILENO, child, pidfd)) {
        case quorell::Heard::Child:
            if (!pidfd.IsOpen())
                pidfd = PidfdFor(child);
            child.pidfd = pidfd.Get();
            latest = { child, std::move(pidfd), 0 };
            continue;
        case quorell::Heard::End:
            if (latest.child.pid > 0) {
                quorell::EndChildGroup(latest.child);
                // What left the group: the child leads a session of its own.
                quorell::EndSession(latest.child, latest.endedAt, 8);
            }
            return 0;
        case quorell::Heard::Failed:
            return 1; // not the client's end: nothing is known, nothing is done
        }
    }
}
