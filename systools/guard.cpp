#include "systools/guard.h"

#include "base/files.h"
#include "base/platform.h"
#include "systools/groupend.h"
#include "systools/guardlink.h"
#include "systools/pidfd.h"
#include "systools/session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

// What a signal handler may need: the running child's group while its number is provably
// the child's, else a pidfd that names the child.
volatile std::sig_atomic_t runningPid = 0;
volatile std::sig_atomic_t runningGroup = 0;
volatile std::sig_atomic_t runningPidfd = -1;

std::string guardProgram;
// The client's end of the guard's socket: it closes when the client ends, however it ends, and
// polls hung up once the guard has gone.
UniqueFd guardLink;

// How long the guard's first process may take to hand over to the guard itself.
constexpr std::chrono::seconds kGuardStartBound { 5 };

bool GuardRuns()
{
    if (!guardLink.IsOpen())
        return false;
    pollfd watched { guardLink.Get(), POLLIN, 0 };
    int ready;
    while ((ready = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) { }
    // The guard never writes: anything but silence means it has gone.
    return ready == 0;
}

// Waits for the guard's first process, which starts the guard itself and ends at once; its exit
// status says whether that worked. Killed at the bound.
SpawnFailure AwaitHandOver(pid_t first)
{
    const Clock::time_point deadline = Clock::now() + kGuardStartBound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(first, &status, WNOHANG);
        if (done == first)
            break;
        // Reaped by the kernel (SIGCHLD ignored): it has ended, how is told by the socket.
        if (done < 0 && errno == ECHILD)
            return {};
        if (done < 0 && errno != EINTR)
            return { "waitpid", errno };
        if (Clock::now() >= deadline) {
            ::kill(first, SIGKILL);
            while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) { }
            return { "quorell-guard (did not start in time)", ETIMEDOUT };
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // It exits with the errno of its fork, or is ended by a signal.
    return { "quorell-guard (fork)", WIFEXITED(status) ? WEXITSTATUS(status) : EINTR };
}

// Starts the guard: its standard input is its end of the socket, it writes nowhere (whoever
// reads the client's output sees its end when the client ends), and it leads a group of its
// own, so that the signals a terminal sends to the client's group leave it alone. The guard
// runs in a child of the process started here, which ends at once: the guard is then nobody's
// child of the client's, so that the client's own children are the runs' alone, and it goes on
// when the client ends.
SpawnFailure StartGuard()
{
    UniqueFd ours, theirs;
    if (const SpawnFailure failed = MakeGuardLink(ours, theirs))
        return failed;
    SpawnPlan plan;
    plan.Duplicate(theirs.Get(), STDIN_FILENO);
    plan.Open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    plan.Duplicate(STDOUT_FILENO, STDERR_FILENO);
    plan.CloseFrom(STDERR_FILENO + 1);
    plan.NewProcessGroup();
    plan.ResetSignals({ SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE });
    // The client's number, for whoever reads the guard's command line in ps.
    const std::vector<std::string> arguments { "--client", std::to_string(::getpid()) };
    // While the first process hands over, its child must not come back to the client.
    const bool subreaper = IsSubreaper();
    if (subreaper)
        SetSubreaper(false);
    const SpawnPlan::Started started
        = plan.Start(guardProgram, std::string(kGuardProgramName), arguments);
    // From here on only the guard holds its end: the client's end hangs up once it has gone.
    theirs.Close();
    SpawnFailure failure = started.failure;
    if (!failure)
        failure = AwaitHandOver(started.pid);
    if (subreaper)
        SetSubreaper(true);
    if (failure)
        return failure;
    guardLink = std::move(ours);
    if (!GuardRuns()) {
        guardLink.Close();
        return { "quorell-guard (ended at once)", EPIPE };
    }
    return {};
}

SpawnFailure EnsureGuard()
{
    if (guardProgram.empty() || GuardRuns())
        return {};
    guardLink.Close();
    return StartGuard();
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
    // A process that runs its children unguarded (a test's, say) keeps its orphans' ways.
    if (!program.empty())
        SetSubreaper(true);
    guardProgram = program;
}

bool EnsureChildGuard()
{
    return !guardProgram.empty() && !EnsureGuard();
}

void EndRunningChild()
{
    const pid_t group = runningGroup;
    const int pidfd = runningPidfd;
    if (group > 0)
        ::kill(-group, SIGKILL);
    else if (pidfd >= 0)
        KillGroupThrough(pidfd);
    // What left the group stays in the child's session; the child is not reaped, as nothing
    // reaps it from here, so the session is provably its own.
    if (pidfd >= 0)
        EndSession({ static_cast<pid_t>(runningPid), pidfd, 0 }, 0, 4);
}

RunningChild::RunningChild()
{
    refusal_ = EnsureGuard();
}

RunningChild::~RunningChild()
{
    Ended();
}

SpawnFailure RunningChild::Started(
    pid_t pid, bool groupIsTheirs, int pidfd, std::uint64_t startTime)
{
    pid_ = pid;
    pidfd_ = pidfd;
    startTime_ = startTime;
    runningPid = pid;
    runningPidfd = pidfd;
    runningGroup = groupIsTheirs ? pid : 0;
    if (guardProgram.empty())
        return {};
    if (pidfd < 0 && startTime == 0)
        return { "pidfd_open and /proc (nothing proves the child's number to the guard)", ENOSYS };
    // The guard keeps the latest child: once this one has been reaped, the pidfd it holds
    // names a process that has ended, and nothing is signalled through it.
    if (!guardLink.IsOpen() || !TellGuard(guardLink.Get(), { pid, pidfd, startTime }))
        return { "sendmsg (to quorell-guard)", errno != 0 ? errno : EPIPE };
    return {};
}

int RunningChild::GuardFd() const
{
    return guardLink.Get();
}

SpawnFailure RunningChild::GuardGone()
{
    guardLink.Close();
    if (const SpawnFailure failed = StartGuard()) {
        note_ = std::string("the guard had gone and could not be started again (") + failed.call
            + ": " + std::strerror(failed.error) + ")";
        return failed;
    }
    if (!TellGuard(guardLink.Get(), { pid_, pidfd_, startTime_ })) {
        const int error = errno != 0 ? errno : EPIPE;
        note_ = std::string("the guard had gone; another could not be told of the child (")
            + std::strerror(error) + ")";
        return { "sendmsg (to quorell-guard)", error };
    }
    note_ = "the guard had gone during the run; another was started";
    return {};
}

void RunningChild::Ended()
{
    runningGroup = 0;
    runningPidfd = -1;
    runningPid = 0;
}

} // namespace quorell
