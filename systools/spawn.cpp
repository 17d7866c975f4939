#include "systools/spawn.h"

#include "base/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#if QUORELL_LINUX_EXTRAS
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#else
#include <cstdlib>
#include <dirent.h>
#include <spawn.h>
#endif

extern char **environ;

namespace quorell {
namespace {

SpawnFailure Failed(const char *call)
{
    return { call, errno };
}

// Moves a pipe end to lowest or above.
bool MoveUpTo(UniqueFd &fd, int lowest)
{
    if (fd.Get() >= lowest)
        return true;
    const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, lowest);
    if (moved < 0)
        return false;
    fd.Reset(moved);
    return true;
}

// argv for the program: name, the arguments, and the null pointer that ends them.
std::vector<char *> ArgumentVector(
    const std::string &name, const std::vector<std::string> &arguments)
{
    std::vector<char *> pointers;
    pointers.reserve(arguments.size() + 2);
    pointers.push_back(const_cast<char *>(name.c_str()));
    for (const std::string &argument : arguments)
        pointers.push_back(const_cast<char *>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

#if QUORELL_LINUX_EXTRAS

// Everything the child needs, made before it starts: between clone and exec it shares the
// client's memory and may only make system calls. The client's thread starts the program
// itself, in the runs' PID namespace where there is one; only to join the runs' user namespace
// (which a process with threads cannot) does a first child stand between, which starts the
// program (its parent the client's, as its own is) and ends. The client waits meanwhile.
struct ChildJob {
    const char *path;
    char *const *argv;
    char *const *envp;
    const SpawnPlan::Action *actions;
    std::size_t actionCount;
    int closeFrom;
    bool newSession;
    bool diesWithClient;
    int userNamespace; // to join first, where not -1
    int pidNamespace; // to start the program in, where not -1
    bool newUserNamespace;
    bool inPidNamespace;
    pid_t parent;
    std::uint64_t toDefault; // bit n - 1 for signal n
    char *programStack;
    // Set by the children; read once the first one has ended.
    pid_t program;
    pid_t programInNamespace; // its number there
    const char *failedCall;
    int error;
};

// The kernel's struct sigaction; all zero is SIG_DFL with no flags and no mask.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr unsigned long kSigsetBytes = 8;

// The children, from clone to exec: system calls only (no libc state, no sanitizer hooks), on
// stacks of their own.
#if defined(__clang__)
#define QUORELL_SYSCALLS_ONLY __attribute__((no_sanitize("address", "undefined"), noinline))
#else
#define QUORELL_SYSCALLS_ONLY __attribute__((no_sanitize_address, no_sanitize_undefined, noinline))
#endif

QUORELL_SYSCALLS_ONLY int Fail(ChildJob *job, const char *call, long error)
{
    job->failedCall = call;
    job->error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 127);
    return 127;
}

QUORELL_SYSCALLS_ONLY long Call(long result, long &error)
{
    error = result < 0 ? errno : 0;
    return result;
}

#if QUORELL_PID_NAMESPACES

// A system call made without the C library, which would set errno: the namespace's first
// process runs beside the client, and errno belongs to a thread of the client's. The result,
// or minus the error.
__attribute__((always_inline)) inline long Raw(
    long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#endif
}

template <typename T> __attribute__((always_inline)) inline long Address(T *pointer)
{
    return reinterpret_cast<long>(pointer);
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

#endif

// The program itself: a caught signal's handler would run in the client's memory, so every
// one is put back to its default before any signal can arrive, and so are those asked for (32
// and 33 belong to the C library's threads); then its parent's death where there is no
// namespace to end it, its session, its descriptors, its signal mask, and the program.
QUORELL_SYSCALLS_ONLY int ProgramMain(void *argument)
{
    auto *job = static_cast<ChildJob *>(argument);
    long error = 0;
    for (int signal = 1; signal <= 64; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || signal == 32 || signal == 33)
            continue;
        KernelSigaction current {};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, kSigsetBytes) != 0)
            continue;
        const bool asked = (job->toDefault >> (signal - 1) & 1U) != 0;
        const bool caught = current.handler != SIG_DFL && current.handler != SIG_IGN;
        if (asked || caught) {
            const KernelSigaction byDefault {};
            ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, kSigsetBytes);
        }
    }
    if (job->diesWithClient && !job->inPidNamespace) {
        if (Call(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), error) != 0)
            return Fail(job, "prctl(PR_SET_PDEATHSIG)", error);
        // A client that ended before the request took would send nothing.
        if (::syscall(SYS_getppid) != job->parent)
            return Fail(job, "getppid", ESRCH);
    }
    if (job->newSession && Call(::syscall(SYS_setsid), error) < 0)
        return Fail(job, "setsid", error);
    job->programInNamespace = static_cast<pid_t>(::syscall(SYS_getpid));
    for (std::size_t i = 0; i < job->actionCount; ++i) {
        const SpawnPlan::Action &action = job->actions[i];
        if (action.fd == action.target) {
            if (Call(::syscall(SYS_fcntl, action.fd, F_SETFD, 0), error) != 0)
                return Fail(job, "fcntl(F_SETFD)", error);
        } else if (action.fd >= 0) {
            if (Call(::syscall(SYS_dup3, action.fd, action.target, 0), error) < 0)
                return Fail(job, "dup2", error);
        } else {
            const long fd
                = Call(::syscall(SYS_openat, AT_FDCWD, action.path, action.flags, 0), error);
            if (fd < 0)
                return Fail(job, "open", error);
            if (fd != action.target) {
                if (Call(::syscall(SYS_dup3, fd, action.target, 0), error) < 0)
                    return Fail(job, "dup2", error);
                ::syscall(SYS_close, fd);
            }
        }
    }
    if (job->closeFrom >= 0 && ::syscall(SYS_close_range, job->closeFrom, ~0U, 0) != 0) {
        // Before Linux 5.9: one by one, up to the limit on descriptors.
        rlimit limit {};
        ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit);
        const rlim_t last = limit.rlim_cur < (1U << 20) ? limit.rlim_cur : (1U << 20);
        for (rlim_t fd = static_cast<rlim_t>(job->closeFrom); fd < last; ++fd)
            ::syscall(SYS_close, fd);
    }
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
    ::syscall(SYS_execve, job->path, job->argv, job->envp);
    return Fail(job, "execve", errno);
}

// The first child, for what a process with threads may not do: it joins the runs' user
// namespace and so their PID namespace, or makes a user namespace of its own (for the guard
// that holds the runs' one); then it starts the program, the client's child, and ends. Its
// signals stay blocked to the end.
QUORELL_SYSCALLS_ONLY int FirstChildMain(void *argument)
{
    auto *job = static_cast<ChildJob *>(argument);
    long error = 0;
    if (job->newUserNamespace && Call(::syscall(SYS_unshare, CLONE_NEWUSER), error) != 0)
        return Fail(job, "unshare(CLONE_NEWUSER)", error);
    if (job->userNamespace >= 0
        && Call(::syscall(SYS_setns, job->userNamespace, CLONE_NEWUSER), error) != 0)
        return Fail(job, "setns(CLONE_NEWUSER)", error);
    if (job->pidNamespace >= 0
        && Call(::syscall(SYS_setns, job->pidNamespace, CLONE_NEWPID), error) != 0)
        return Fail(job, "setns(CLONE_NEWPID)", error);
    const long program = Call(
        ::clone(ProgramMain, job->programStack, CLONE_VM | CLONE_VFORK | CLONE_PARENT, job), error);
    if (program < 0)
        return Fail(job, "clone", error);
    job->program = static_cast<pid_t>(program);
    ::syscall(SYS_exit_group, 0);
    return 0;
}

#if QUORELL_PID_NAMESPACES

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

// The runs' namespace, made now when there is none (or its first process has gone: it is
// reaped here); inside userNamespace where that is not -1.
SpawnFailure EnsureRunsNamespace(RunsNamespace &runs, int userNamespace)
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

#endif

#endif

} // namespace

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

SpawnFailure MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd, ParentEnd parentEnd, int lowest)
{
    int ends[2];
#if QUORELL_LINUX_EXTRAS
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Failed("pipe2");
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
#else
    // No pipe2 on macOS; the client starts children from one thread only, so nothing can
    // start a program between the two calls.
    if (::pipe(ends) != 0)
        return Failed("pipe");
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
        return Failed("fcntl(F_SETFD)");
#endif
    if (!MoveUpTo(readEnd, lowest) || !MoveUpTo(writeEnd, lowest))
        return Failed("fcntl(F_DUPFD_CLOEXEC)");
    const int parents = parentEnd == ParentEnd::Reads ? readEnd.Get() : writeEnd.Get();
    const int flags = ::fcntl(parents, F_GETFL);
    if (flags < 0 || ::fcntl(parents, F_SETFL, flags | O_NONBLOCK) != 0)
        return Failed("fcntl(O_NONBLOCK)");
    return {};
}

ChildStack::ChildStack(std::size_t size)
{
#ifdef MAP_STACK
    constexpr int kStack = MAP_STACK;
#else
    constexpr int kStack = 0;
#endif
    void *base = ::mmap(
        nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kStack, -1, 0);
    if (base != MAP_FAILED) {
        base_ = base;
        size_ = size;
    }
}

ChildStack::ChildStack(ChildStack &&other) noexcept
    : base_(std::exchange(other.base_, nullptr))
    , size_(std::exchange(other.size_, 0))
{
}

ChildStack &ChildStack::operator=(ChildStack &&other) noexcept
{
    if (this != &other) {
        if (base_ != nullptr)
            ::munmap(base_, size_);
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ChildStack::~ChildStack()
{
    if (base_ != nullptr)
        ::munmap(base_, size_);
}

void SpawnPlan::Duplicate(int fd, int target)
{
    actions_.push_back({ fd, target, nullptr, 0 });
}

void SpawnPlan::Open(int target, const char *path, int flags)
{
    actions_.push_back({ -1, target, path, flags });
}

void SpawnPlan::CloseFrom(int lowest)
{
    closeFrom_ = lowest;
}

void SpawnPlan::NewSession()
{
    newSession_ = true;
}

void SpawnPlan::DiesWithTheClient()
{
    diesWithClient_ = true;
}

void SpawnPlan::ResetSignals(std::initializer_list<int> toDefault)
{
    resetSignals_ = true;
    toDefault_.assign(toDefault.begin(), toDefault.end());
}

void SpawnPlan::InPidNamespace(int userNamespace)
{
    pidNamespace_ = true;
    userNamespace_ = userNamespace;
}

void SpawnPlan::InNewUserNamespace()
{
    newUserNamespace_ = true;
}

#if QUORELL_LINUX_EXTRAS

SpawnPlan::Started SpawnPlan::Start(
    const std::string &path, const std::string &name, const std::vector<std::string> &arguments)
{
    std::vector<char *> argv = ArgumentVector(name, arguments);
    ChildJob job {};
    job.path = path.c_str();
    job.argv = argv.data();
    job.envp = environ;
    job.actions = actions_.data();
    job.actionCount = actions_.size();
    job.closeFrom = closeFrom_;
    job.newSession = newSession_;
    job.diesWithClient = diesWithClient_;
    job.userNamespace = -1;
    job.pidNamespace = -1;
    job.newUserNamespace = newUserNamespace_;
    job.parent = ::getpid();
    for (const int signal : toDefault_)
        job.toDefault |= std::uint64_t(1) << (signal - 1);

    Started started;
#if QUORELL_PID_NAMESPACES
    RunsNamespace &runs = Runs();
    if (pidNamespace_) {
        started.noNamespace = EnsureRunsNamespace(runs, userNamespace_);
        if (!started.noNamespace) {
            job.inPidNamespace = true;
            job.pidNamespace = runs.pidNamespace;
            job.userNamespace = userNamespace_;
            started.init = runs.init;
        }
    }
#else
    if (pidNamespace_)
        started.noNamespace = { "PID namespaces (not built for this processor)", ENOSYS };
#endif
    // Only a user namespace to join or make needs a first child.
    const bool firstChild = job.newUserNamespace || job.userNamespace >= 0;
    // The first child's stack, and the program's below it until it runs; the client waits
    // meanwhile (CLONE_VFORK).
    constexpr std::size_t kStackBytes = 64 * 1024;
    const ChildStack stacks(2 * kStackBytes);
    job.programStack = stacks.Top(kStackBytes);
    if (!stacks.IsMapped()) {
        started.failure = Failed("mmap");
        return started;
    }
    // No signal reaches the children before the program has put its handlers back to their
    // defaults; the first child keeps them all blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int status = 0;
    if (firstChild) {
        const pid_t first
            = ::clone(FirstChildMain, stacks.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
        if (first < 0) {
            job.failedCall = "clone";
            job.error = errno;
        } else {
            while (::waitpid(first, &status, 0) < 0 && errno == EINTR) { }
            if (job.failedCall == nullptr && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                job.failedCall = "clone (the child setting up ended)";
        }
    } else {
#if QUORELL_PID_NAMESPACES
        // The program starts in the runs' namespace, and the thread comes back to its own.
        const bool inside = job.inPidNamespace;
        if (inside && ::setns(job.pidNamespace, CLONE_NEWPID) != 0) {
            job.failedCall = "setns(CLONE_NEWPID)";
            job.error = errno;
        }
#endif
        if (job.failedCall == nullptr) {
            const pid_t program
                = ::clone(ProgramMain, job.programStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
            if (program < 0) {
                job.failedCall = "clone";
                job.error = errno;
            } else {
                job.program = program;
            }
#if QUORELL_PID_NAMESPACES
            if (inside && ::setns(runs.ownPidNamespace, CLONE_NEWPID) != 0)
                std::abort(); // what this thread started later would end with the runs
#endif
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (job.failedCall != nullptr) {
        // A program that failed before its own program could is reaped; nothing else of the
        // run started.
        if (job.program > 0) {
            ::kill(job.program, SIGKILL);
            while (::waitpid(job.program, nullptr, 0) < 0 && errno == EINTR) { }
        }
        started.init = 0;
        started.failure = { job.failedCall, job.error };
        return started;
    }
    started.pid = job.program;
#if QUORELL_PID_NAMESPACES
    // The namespace's first process ends the run's leftovers as soon as the program ends.
    if (job.inPidNamespace) {
        const std::int32_t program = job.programInNamespace;
        if (::write(runs.channel, &program, sizeof program) != sizeof program)
            EndNamespace(runs); // the program with it: the run ends at once
    }
#endif
    return started;
}

#else

SpawnPlan::Started SpawnPlan::Start(
    const std::string &path, const std::string &name, const std::vector<std::string> &arguments)
{
    Started started;
    if (pidNamespace_)
        started.noNamespace = { "PID namespaces (not in this build)", ENOSYS };
    SpawnFailure &failure = started.failure;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int error = posix_spawn_file_actions_init(&actions)) {
        failure = { "posix_spawn_file_actions_init", error };
        return started;
    }
    if (const int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        failure = { "posix_spawnattr_init", error };
        return started;
    }
    // posix_spawn's calls return their error rather than set errno.
    const auto note = [&failure](const char *call, int error) {
        if (!failure && error != 0)
            failure = { call, error };
    };
    for (const Action &action : actions_) {
        if (action.fd >= 0)
            note("posix_spawn_file_actions_adddup2",
                posix_spawn_file_actions_adddup2(&actions, action.fd, action.target));
        else
            note("posix_spawn_file_actions_addopen",
                posix_spawn_file_actions_addopen(
                    &actions, action.target, action.path, action.flags, 0));
    }
    short flags = 0;
    if (closeFrom_ >= 0) {
#ifdef __APPLE__
        // Closes every descriptor that no file action names; those are all below closeFrom_.
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
        // Every descriptor open now from closeFrom_ up; one that closes meanwhile is passed over.
        if (DIR *open = ::opendir("/dev/fd")) {
            const int own = ::dirfd(open);
            while (const dirent *entry = ::readdir(open)) {
                char *end = nullptr;
                const long fd = std::strtol(entry->d_name, &end, 10);
                if (end != entry->d_name && *end == '\0' && fd >= closeFrom_ && fd != own)
                    note("posix_spawn_file_actions_addclose",
                        posix_spawn_file_actions_addclose(&actions, static_cast<int>(fd)));
            }
            ::closedir(open);
        }
#endif
    }
#ifdef POSIX_SPAWN_SETSID
    if (newSession_)
        flags |= POSIX_SPAWN_SETSID;
#else
    // Without a session of its own, a group of its own is the most the system offers.
    if (newSession_) {
        flags |= POSIX_SPAWN_SETPGROUP;
        note("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attributes, 0));
    }
#endif
    if (resetSignals_) {
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int signal : toDefault_)
            sigaddset(&defaults, signal);
        note("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attributes, &none));
        note(
            "posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attributes, &defaults));
    }
    note("posix_spawnattr_setflags", posix_spawnattr_setflags(&attributes, flags));
    pid_t pid = -1;
    if (!failure) {
        std::vector<char *> argv = ArgumentVector(name, arguments);
        note("posix_spawn",
            posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!failure)
        started.pid = pid;
    return started;
}

#endif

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
