#include "systools/pidfd.h"

#include "base/platform.h"

#include <cerrno>
#include <csignal>

#if QUORELL_LINUX_EXTRAS
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorell {

#if QUORELL_LINUX_EXTRAS

namespace {

// pidfd_send_signal's flag for the group the pidfd's process leads
// (PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9).
constexpr unsigned kSignalGroup = 1U << 2;

} // namespace

UniqueFd OpenPidfd(pid_t pid)
{
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool NamesOurChild(int pidfd)
{
    constexpr auto kByPidfd = static_cast<idtype_t>(3); // P_PIDFD, Linux 5.4
    siginfo_t info {};
    return ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool HasEnded(int pidfd)
{
    // Readable once the process has ended.
    pollfd watched { pidfd, POLLIN, 0 };
    int ready;
    while ((ready = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) { }
    return ready != 0;
}

bool NotReaped(int pidfd)
{
    // Signal 0 only asks; it is refused with ESRCH once the process has been reaped.
    return SignalThrough(pidfd, 0) == 0;
}

int SignalThrough(int pidfd, int signal, bool group)
{
    return static_cast<int>(
        ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, group ? kSignalGroup : 0U));
}

bool KillGroupThrough(int pidfd)
{
    const bool groupKilled = SignalThrough(pidfd, SIGKILL, true) == 0;
    const bool leaderKilled = SignalThrough(pidfd, SIGKILL) == 0;
    return groupKilled || leaderKilled;
}

#else

UniqueFd OpenPidfd(pid_t)
{
    errno = ENOSYS;
    return UniqueFd();
}

bool NamesOurChild(int)
{
    return false;
}

bool HasEnded(int)
{
    return true;
}

bool NotReaped(int)
{
    return false;
}

int SignalThrough(int, int, bool)
{
    errno = ENOSYS;
    return -1;
}

bool KillGroupThrough(int)
{
    return false;
}

#endif

} // namespace quorell
