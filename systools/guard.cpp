#include "systools/guard.h"

#include "base/files.h"
#include "systools/groupend.h"
#include "systools/guardlink.h"
#include "systools/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace quorell {
namespace {

// What a signal handler may need: the running child's group while its number is provably
// the child's, else a pidfd that names the child.
volatile std::sig_atomic_t runningGroup = 0;
volatile std::sig_atomic_t runningPidfd = -1;

std::string guardProgram;
pid_t guardPid = 0;
// The client's end of the guard's socket: it closes when the client ends, however it ends.
UniqueFd guardLink;

void ForgetGuard()
{
    guardPid = 0;
    guardLink.Close();
}

// Whether the guard started last has ended; an ended one is reaped.
bool GuardEnded()
{
    if (guardPid <= 0)
        return true;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(guardPid, &status, WNOHANG)) < 0 && errno == EINTR) { }
    // ECHILD: reaped already, by a SIGCHLD left ignored before GuardChildren ran.
    return done == guardPid || (done < 0 && errno == ECHILD);
}

// Starts the guard: its standard input is its end of the socket, it writes nowhere (whoever
// reads the client's output sees its end when the client ends), and it leads a group of its
// own, so that the signals a terminal sends to the client's group leave it alone.
bool StartGuard()
{
    UniqueFd ours, theirs;
    if (MakeGuardLink(ours, theirs))
        return false;
    SpawnPlan plan;
    plan.Duplicate(theirs.Get(), STDIN_FILENO);
    plan.Open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    plan.Duplicate(STDOUT_FILENO, STDERR_FILENO);
    plan.CloseFrom(STDERR_FILENO + 1);
    plan.NewProcessGroup();
    plan.ResetSignals({ SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE });
    const SpawnPlan::Started started = plan.Start(guardProgram, std::string(kGuardProgramName));
    if (started.failure)
        return false;
    guardPid = started.pid;
    guardLink = std::move(ours);
    return true;
}

extern "C" void EndChildThenClient(int signal)
{
    EndRunningChild();
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal); // delivered, with its default action, once this handler returns
}

} // namespace

void GuardChildren(const std::string &program)
{
    struct sigaction childDefault { };
    childDefault.sa_handler = SIG_DFL;
    sigemptyset(&childDefault.sa_mask);
    ::sigaction(SIGCHLD, &childDefault, nullptr);

    // With no group running the handlers change nothing, so they stay once set. Signals the
    // process ignores or handles itself are left alone.
    struct sigaction ending { };
    ending.sa_handler = EndChildThenClient;
    sigemptyset(&ending.sa_mask);
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM }) {
        struct sigaction current { };
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL)
            ::sigaction(signal, &ending, nullptr);
    }
    guardProgram = program;
}

bool EnsureChildGuard()
{
    if (guardProgram.empty())
        return false;
    if (!GuardEnded())
        return true;
    ForgetGuard();
    return StartGuard();
}

void EndRunningChild()
{
    const pid_t group = runningGroup;
    if (group > 0) {
        ::kill(-group, SIGKILL);
        return;
    }
#ifdef __linux__
    // The pidfd names the child whatever became of its number; its group where the kernel
    // can say so (Linux 6.9), else the child alone.
    const int pidfd = runningPidfd;
    if (pidfd >= 0
        && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, kPidfdSignalGroup) != 0)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
#endif
}

RunningChild::RunningChild()
{
    EnsureChildGuard();
}

RunningChild::~RunningChild()
{
    Ended();
}

void RunningChild::Started(pid_t pid, bool groupIsTheirs, int pidfd)
{
    runningPidfd = pidfd;
    runningGroup = groupIsTheirs ? pid : 0;
    if (!guardLink.IsOpen())
        return;
    ChildHandle child { pid, pidfd, 0 };
#ifndef __linux__
    if (const std::optional<ProcessState> state = ReadProcessState(pid))
        child.startTime = state->startTime;
#endif
    // The guard keeps the latest child: once this one has been reaped, the pidfd it holds
    // names a process that has ended, and nothing is signalled through it.
    TellGuard(guardLink.Get(), child);
}

void RunningChild::Ended()
{
    runningGroup = 0;
    runningPidfd = -1;
}

} // namespace quorell
