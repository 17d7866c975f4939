#include "systools/runspace.h"

#include "base/platform.h"
#include "systools/childcalls.h"

#if QUORELL_PID_NAMESPACES
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorell {

#if QUORELL_PID_NAMESPACES

namespace {

SpawnFailure Failed(const char *call)
{
    return { call, errno };
}

// The first process of the runs' PID namespace. It runs beside the client, in the client's
// memory on a stack of its own, with every signal blocked (the client blocks them around the
// clone), for as long as the client does. Whatever in the namespace loses its parent comes to
// it and is reaped at once. At the end of each run it ends everything in the namespace
// (kill(-1) reaches nothing outside it) and says so to the client on their channel: as soon as
// the run's program has ended, which the client tells it to watch, or when the client asks. It
// ends with the client (PR_SET_PDEATHSIG, and the channel's end for a client that ended before
// that took), or when the client kills it, and the kernel then kills everything else in the
// namespace.
QUORELL_SYSCALLS_ONLY int InitMain(void *channelFd)
{
    Raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // It holds nothing of the runs' or the client's (it started with a copy of their
    // descriptors), but its end of the channel.
    const long channel = reinterpret_cast<std::intptr_t>(channelFd);
    if ((channel > 0 && Raw(SYS_close_range, 0, channel - 1, 0) != 0)
        || Raw(SYS_close_range, channel + 1, ~0U, 0) != 0) {
        rlimit limit {};
        Raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, Address(&limit));
        const rlim_t last = limit.rlim_cur < (1U << 20) ? limit.rlim_cur : (1U << 20);
        for (rlim_t fd = 0; fd < last; ++fd) {
            if (static_cast<long>(fd) != channel)
                Raw(SYS_close, static_cast<long>(fd));
        }
    }
    Raw(SYS_prctl, PR_SET_NAME, Address("quorell-run"));
    const std::uint64_t childEnded = std::uint64_t(1) << (SIGCHLD - 1);
    const long children = Raw(SYS_signalfd4, -1, Address(&childEnded), kSigsetBytes, SFD_NONBLOCK);
    pollfd watched[3];
    watched[0].fd = static_cast<int>(channel);
    watched[1].fd = children >= 0 ? static_cast<int>(children) : -1;
    watched[2].fd = -1; // the run's program, once told
    bool runOpen = false;
    // Without a signalfd, what came to it is reaped now and then.
    timespec tick;
    tick.tv_sec = 0;
    tick.tv_nsec = 100 * 1000 * 1000;
    for (;;) {
        while (Raw(SYS_wait4, -1, 0, WNOHANG | __WALL, 0) > 0) { }
        for (pollfd &each : watched) {
            each.events = POLLIN;
            each.revents = 0;
        }
        Raw(SYS_ppoll, Address(watched), 3, children >= 0 ? 0 : Address(&tick), 0);
        bool sweep = watched[2].revents != 0;
        if (watched[0].revents != 0) {
            std::int32_t told = 0;
            const long got = Raw(SYS_read, channel, Address(&told), sizeof told);
            if (got == 0 || (got < 0 && got != -EAGAIN && got != -EINTR))
                Raw(SYS_exit_group, 0);
            if (got == sizeof told && told > 0 && !runOpen) {
                // A run begins: its program, by its number in the namespace.
                runOpen = true;
                const long program = Raw(SYS_pidfd_open, told, 0);
                watched[2].fd = program >= 0 ? static_cast<int>(program) : -1;
            } else if (got == sizeof told && told == 0) {
                sweep = true;
            }
        }
        if (sweep && runOpen) {
            // A fork that races the kill fails: the kernel refuses it to a process being killed.
            Raw(SYS_kill, -1, SIGKILL);
            while (Raw(SYS_wait4, -1, 0, WNOHANG | __WALL, 0) > 0) { }
            if (watched[2].fd >= 0)
                Raw(SYS_close, watched[2].fd);
            watched[2].fd = -1;
            runOpen = false;
            const char done = 'd';
            Raw(SYS_write, channel, Address(&done), 1);
        }
        char taken[128];
        while (children >= 0 && Raw(SYS_read, children, Address(taken), sizeof taken) > 0) { }
    }
}

// The namespace this thread's next child starts in: read as the thread itself, never through
// a process's number.
constexpr char kNewPidNamespace[] = "/proc/thread-self/ns/pid_for_children";

// What the client's thread needs to make the runs' namespace: the init's stack and its end of
// the channel, and, for an ordinary user, the user namespace to make it in.
struct InitJob {
    char *stack;
    int channel;
    int userNamespace;
    pid_t init;
    int pidNamespace; // opened by the maker in the client's descriptors
    const char *failedCall;
    int error;
};

// Joins the runs' user namespace, makes the PID namespace there and starts its first process,
// the client's child, and ends.
QUORELL_SYSCALLS_ONLY int InitMakerMain(void *argument)
{
    auto *job = static_cast<InitJob *>(argument);
    long error = 0;
    if (Call(::syscall(SYS_setns, job->userNamespace, CLONE_NEWUSER), error) != 0) {
        job->failedCall = "setns(CLONE_NEWUSER)";
    } else if (Call(::syscall(SYS_unshare, CLONE_NEWPID), error) != 0) {
        job->failedCall = "unshare(CLONE_NEWPID)";
    } else if ((job->pidNamespace = static_cast<int>(
                    Call(::syscall(SYS_openat, AT_FDCWD, kNewPidNamespace, O_RDONLY | O_CLOEXEC, 0),
                        error)))
        < 0) {
        job->failedCall = "open(/proc/thread-self/ns/pid_for_children)";
    } else {
        const long init = Call(::clone(InitMain, job->stack, CLONE_VM | CLONE_PARENT,
                                   reinterpret_cast<void *>(std::intptr_t(job->channel))),
            error);
        if (init < 0)
            job->failedCall = "clone";
        else
            job->init = static_cast<pid_t>(init);
    }
    job->error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 0);
    return 0;
}

struct Probe {
    int userNamespace;
    int ownPidNamespace;
    const char *failedCall;
    int error;
};

// Makes, and leaves at once, the namespaces a run makes: where no user namespace is joined,
// the client's thread makes the PID namespace itself and comes back from it.
QUORELL_SYSCALLS_ONLY int ProbeMain(void *argument)
{
    auto *probe = static_cast<Probe *>(argument);
    long error = 0;
    if (probe->userNamespace >= 0
        && Call(::syscall(SYS_setns, probe->userNamespace, CLONE_NEWUSER), error) != 0)
        probe->failedCall = "setns(CLONE_NEWUSER)";
    else if (Call(::syscall(SYS_unshare, CLONE_NEWPID), error) != 0)
        probe->failedCall = "unshare(CLONE_NEWPID)";
    else if (probe->userNamespace < 0
        && Call(::syscall(SYS_setns, probe->ownPidNamespace, CLONE_NEWPID), error) != 0)
        probe->failedCall = "setns(CLONE_NEWPID)";
    probe->error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 0);
    return 0;
}

// The runs' PID namespace and its first process, made at the first run that asks for one and
// kept for the client's life; and the process's own PID namespace, to which the client's
// thread comes back once it has started a program in the runs' one. A process forked from
// the client makes its own (the first process it inherited the numbers of is not its child).
struct RunsNamespace {
    pid_t process = 0;
    int ownPidNamespace = -1;
    pid_t init = 0;
    int pidNamespace = -1; // the first process's, to start programs in
    int channel = -1; // the client's end; the first process holds the other
    ChildStack stack; // the first process runs on it
    // A first process killed, to be reaped once the run's program has been: a namespace's
    // first process ends only once nothing else in the namespace is left, zombies included.
    pid_t dying = 0;
};

void CloseIfOpen(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

RunsNamespace &Runs()
{
    static RunsNamespace runs;
    const pid_t self = ::getpid();
    if (runs.process != self) {
        CloseIfOpen(runs.ownPidNamespace);
        CloseIfOpen(runs.pidNamespace);
        CloseIfOpen(runs.channel);
        runs.init = 0;
        runs.dying = 0;
        runs.process = self;
        runs.ownPidNamespace = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    }
    return runs;
}

// Once the first process has been reaped.
void Forget(RunsNamespace &runs)
{
    runs.init = 0;
    CloseIfOpen(runs.pidNamespace);
    CloseIfOpen(runs.channel);
}

// Kills the first process, which the client holds unreaped: the kernel ends the namespace and
// all in it. It is reaped by ReapEndedNamespace.
void EndNamespace(RunsNamespace &runs)
{
    if (runs.init > 0) {
        ::kill(runs.init, SIGKILL);
        runs.dying = runs.init;
    }
    Forget(runs);
}

void ReapDying(RunsNamespace &runs)
{
    if (runs.dying > 0) {
        while (::waitpid(runs.dying, nullptr, 0) < 0 && errno == EINTR) { }
        runs.dying = 0;
    }
}

SpawnFailure Ensure(RunsNamespace &runs, int userNamespace)
{
    ReapDying(runs);
    if (runs.init > 0) {
        if (::waitpid(runs.init, nullptr, WNOHANG) != runs.init)
            return {};
        Forget(runs);
    }
    if (!runs.stack.IsMapped())
        runs.stack = ChildStack(16 * 1024);
    if (!runs.stack.IsMapped())
        return Failed("mmap");
    if (userNamespace < 0 && runs.ownPidNamespace < 0)
        return Failed("open(/proc/self/ns/pid)");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return Failed("socketpair");
    runs.channel = ends[0];
    SpawnFailure failure;
    pid_t init = -1;
    // As for every child that shares the client's memory: no handler of the client's runs in it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    if (userNamespace < 0) {
        // This thread's next child is the first process of a new namespace; the thread then
        // comes back to its own (which the probe before the first run proved it can).
        if (::unshare(CLONE_NEWPID) != 0) {
            failure = Failed("unshare(CLONE_NEWPID)");
        } else {
            runs.pidNamespace = ::open(kNewPidNamespace, O_RDONLY | O_CLOEXEC);
            if (runs.pidNamespace < 0)
                failure = Failed("open(/proc/thread-self/ns/pid_for_children)");
            else
                init = ::clone(InitMain, runs.stack.Top(), CLONE_VM | SIGCHLD,
                    reinterpret_cast<void *>(std::intptr_t(ends[1])));
            if (!failure && init < 0)
                failure = Failed("clone");
            if (::setns(runs.ownPidNamespace, CLONE_NEWPID) != 0)
                std::abort(); // what this thread started later would end with the runs
        }
    } else {
        const ChildStack makerStack(16 * 1024);
        InitJob job { runs.stack.Top(), ends[1], userNamespace, 0, -1, nullptr, 0 };
        // The maker shares the client's descriptors, so that the namespace it opens stays.
        const pid_t maker = makerStack.IsMapped() ? ::clone(InitMakerMain, makerStack.Top(),
                                CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &job)
                                                  : -1;
        if (maker < 0) {
            failure = makerStack.IsMapped() ? Failed("clone") : Failed("mmap");
        } else {
            while (::waitpid(maker, nullptr, 0) < 0 && errno == EINTR) { }
            runs.pidNamespace = job.pidNamespace;
            if (job.failedCall != nullptr)
                failure = { job.failedCall, job.error };
            else
                init = job.init;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(ends[1]);
    if (failure) {
        CloseIfOpen(runs.pidNamespace);
        CloseIfOpen(runs.channel);
        return failure;
    }
    runs.init = init;
    return failure;
}

} // namespace

SpawnFailure EnsureRunsNamespace(int userNamespace, RunsNamespaceNow &now)
{
    RunsNamespace &runs = Runs();
    const SpawnFailure failure = Ensure(runs, userNamespace);
    now = { runs.init, runs.pidNamespace, runs.ownPidNamespace };
    return failure;
}

void RunBeginsInNamespace(pid_t programInNamespace)
{
    RunsNamespace &runs = Runs();
    const std::int32_t program = programInNamespace;
    if (::write(runs.channel, &program, sizeof program) != sizeof program)
        EndNamespace(runs);
}

#else

SpawnFailure EnsureRunsNamespace(int, RunsNamespaceNow &)
{
    return { "PID namespaces (not in this build)", ENOSYS };
}

void RunBeginsInNamespace(pid_t) { }

#endif

SpawnFailure CanMakePidNamespace(int userNamespace)
{
#if QUORELL_PID_NAMESPACES
    // The client's thread comes back to its own PID namespace.
    const RunsNamespace &runs = Runs();
    if (userNamespace < 0 && runs.ownPidNamespace < 0)
        return Failed("open(/proc/self/ns/pid)");
    const ChildStack stack(16 * 1024);
    if (!stack.IsMapped())
        return Failed("mmap");
    Probe probe { userNamespace, runs.ownPidNamespace, nullptr, 0 };
    // As for every child that shares the client's memory: no handler of the client's runs in it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = ::clone(ProbeMain, stack.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &probe);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return { "clone", cloneError };
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
    return { probe.failedCall, probe.error };
#else
    (void)userNamespace;
    return { "PID namespaces (not in this build)", ENOSYS };
#endif
}

void ReapEndedNamespace()
{
#if QUORELL_PID_NAMESPACES
    ReapDying(Runs());
#endif
}

void EndRunInNamespace(pid_t init, bool programEnded)
{
#if QUORELL_PID_NAMESPACES
    RunsNamespace &runs = Runs();
    if (init <= 0 || runs.init != init)
        return;
    // Its answer comes at once as a rule; a first process that does not give it within a
    // moment (stopped, say) is ended, and the next run makes another namespace.
    const std::int32_t now = 0;
    bool done = programEnded || ::write(runs.channel, &now, sizeof now) == sizeof now;
    if (done) {
        pollfd answer { runs.channel, POLLIN, 0 };
        int polled;
        while ((polled = ::poll(&answer, 1, 1000)) < 0 && errno == EINTR) { }
        char said = 0;
        done = polled == 1 && ::read(runs.channel, &said, 1) == 1 && said == 'd';
    }
    if (!done)
        EndNamespace(runs);
#else
    (void)init;
    (void)programEnded;
#endif
}

} // namespace quorell
