#include "systools/child.h"

#include "systools/groupend.h"
#include "systools/pidfd.h"
#include "systools/session.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace quorell {
namespace {

// How long what a child left behind may take to end once it has been killed.
constexpr std::chrono::seconds kAdoptedBound { 2 };

// Whether the kernel reaps this process's children by itself (SIGCHLD ignored, or
// SA_NOCLDWAIT): a finished child's number is then free at once for anyone to take.
bool ChildrenReapedByTheKernel()
{
    struct sigaction current { };
    if (::sigaction(SIGCHLD, nullptr, &current) != 0)
        return true;
    return (current.sa_flags & SA_NOCLDWAIT) != 0
        || (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
}

} // namespace

Child::Child(pid_t pid, RunningChild &running)
    : pid_(pid)
    , running_(running)
    , groupIsTheirs_(!ChildrenReapedByTheKernel())
{
    // Readable once the child has ended, so that its end wakes the wait even while something
    // it left behind holds its pipes open.
    pidfd_ = OpenPidfd(pid);
    // A child the kernel may already have reaped could have given its number away.
    if (!groupIsTheirs_ && pidfd_.IsOpen() && !NamesOurChild(pidfd_.Get()))
        pidfd_.Close();
    // Without a pidfd the guard knows the child by its start time, read while the child is
    // unreaped and its number its own.
    std::uint64_t startTime = 0;
    if (!pidfd_.IsOpen() && groupIsTheirs_) {
        if (const std::optional<ProcessState> state = ReadProcessState(pid))
            startTime = state->startTime;
    }
    guarding_ = running_.Started(pid, groupIsTheirs_, pidfd_.Get(), startTime);
}

Child::~Child()
{
    if (!reaped_)
        EndGroupAndReap();
}

bool Child::HasEnded()
{
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid_;
    // ECHILD: reaped already (SIGCHLD ignored), so it has ended all the same.
    if (errno == ECHILD)
        reaped_ = true;
    return errno != EINTR;
}

void Child::KillGroup()
{
    if (killed_)
        return;
    killed_ = true;
    // The child leads its session, so it cannot have left its group.
    if (groupIsTheirs_ && !reaped_)
        ::kill(-pid_, SIGKILL);
    else if (pidfd_.IsOpen())
        KillGroupThrough(pidfd_.Get());
    running_.Ended();
}

std::optional<int> Child::EndGroupAndReap()
{
    KillGroup();
    if (reaped_)
        return std::nullopt;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) { }
    reaped_ = true;
    if (IsSubreaper())
        EndAdopted(pid_, kAdoptedBound);
    return done == pid_ ? std::optional(status) : std::nullopt;
}

} // namespace quorell
