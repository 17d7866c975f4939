// quorell-guard: ends the client's running child, and whatever that child started, once the
// client has ended, however it ended (a SIGKILL or a crash included).
//
// The client starts it before its first child, with its end of a socket pair as standard
// input, and tells it of each child it starts, handing over the child's pidfd
// (systools/guardlink.h). When the client ends, its end of the socket closes; the guard then
// kills the latest child's process group, but only if that group is provably still the
// child's (systools/groupend.h). It uses nothing found through PATH, and acts on nothing but
// that end of the stream.

#include "base/files.h"
#include "systools/groupend.h"
#include "systools/guardlink.h"

#include <unistd.h>

int main()
{
    quorell::ChildHandle latest;
    quorell::UniqueFd latestPidfd;
    for (;;) {
        quorell::ChildHandle child;
        quorell::UniqueFd pidfd;
        switch (quorell::HearFromClient(STDIN_FILENO, child, pidfd)) {
        case quorell::Heard::Child:
            latest = child;
            latestPidfd = std::move(pidfd);
            continue;
        case quorell::Heard::End:
            if (latest.pid > 0)
                quorell::EndChildGroup(latest);
            return 0;
        case quorell::Heard::Failed:
            return 1; // not the client's end: nothing is known, nothing is done
        }
    }
}
