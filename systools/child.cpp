#include "systools/child.h"

#include "base/platform.h"
#include "systools/guard.h"
#include "systools/runspace.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#if QUORELL_LINUX_EXTRAS
#include <sys/syscall.h>
#endif

namespace quorell {

ChildrenWaitToBeReaped::ChildrenWaitToBeReaped()
{
    if (::sigaction(SIGCHLD, nullptr, &previous_) != 0)
        return;
    const bool ignored = !(previous_.sa_flags & SA_SIGINFO) && previous_.sa_handler == SIG_IGN;
    if (!ignored && !(previous_.sa_flags & SA_NOCLDWAIT))
        return;
    struct sigaction byDefault { };
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    changed_ = ::sigaction(SIGCHLD, &byDefault, nullptr) == 0;
}

ChildrenWaitToBeReaped::~ChildrenWaitToBeReaped()
{
    if (changed_)
        ::sigaction(SIGCHLD, &previous_, nullptr);
}

Child::Child(SpawnPlan::Started &started)
    : pid_(started.pid)
    , init_(started.init)
{
#if QUORELL_LINUX_EXTRAS
    // Readable once the child has ended, so that its end wakes the wait even while something
    // it left behind holds its pipes open.
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#endif
    RunStarted(init_ > 0 ? init_ : -pid_);
}

Child::~Child()
{
    EndAndReap();
}

bool Child::HasEnded()
{
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid_;
    return errno != EINTR;
}

void Child::End()
{
    if (std::exchange(ended_, true))
        return;
    // A signal handler that took the run ends it, then the process: nothing may be reaped, lest
    // its number go to another process before the handler's kill.
    if (!RunEnding()) {
        for (;;)
            ::pause();
    }
    if (init_ <= 0)
        ::kill(-pid_, SIGKILL);
    else
        EndRunInNamespace(init_, pidfd_.IsOpen() && HasEnded());
}

std::optional<int> Child::EndAndReap()
{
    End();
    if (std::exchange(done_, true))
        return std::nullopt;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) { }
    if (init_ > 0)
        ReapEndedNamespace();
    return reaped == pid_ ? std::optional(status_) : std::nullopt;
}

} // namespace quorell
