#include "systools/spawn.h"

#include "base/platform.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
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
// client's memory and may only make system calls. It starts in a first child, which sets the
// namespaces and descriptors up, starts the namespace's first process where there is one, then
// the program (its parent the client's, as both are), and ends; the client waits meanwhile.
struct ChildJob {
    const char *path;
    char *const *argv;
    char *const *envp;
    const SpawnPlan::Action *actions;
    std::size_t actionCount;
    int closeFrom;
    bool newSession;
    bool diesWithClient;
    bool pidNamespace;
    int userNamespace;
    bool newUserNamespace;
    pid_t parent;
    std::uint64_t toDefault; // bit n - 1 for signal n
    char *programStack;
    char *initStack;
    // Set by the children; read once the first one has ended.
    bool inPidNamespace;
    pid_t init;
    pid_t program;
    const char *failedCall;
    int error;
    const char *noNamespaceCall;
    int noNamespaceError;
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

// The first process of a run's PID namespace. It runs beside the client, in the client's memory
// on a stack of its own, with every signal blocked (the client blocks them around the clone).
// Whatever in the namespace loses its parent comes to it and is reaped at once. It ends with the
// program, when the client kills it (at the run's bound), or when the client ends, however that
// ends; the kernel then kills everything else in the namespace.
QUORELL_SYSCALLS_ONLY int InitMain(void *)
{
    Raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // A client that ended before that took is seen on the run's output pipe, which only the
    // client reads.
    pollfd output;
    output.fd = STDOUT_FILENO;
    output.events = POLLOUT;
    output.revents = 0;
    timespec now;
    now.tv_sec = 0;
    now.tv_nsec = 0;
    Raw(SYS_ppoll, Address(&output), 1, Address(&now), 0);
    if ((output.revents & POLLERR) != 0)
        Raw(SYS_exit_group, 0);
    // It holds nothing of the run's, so that the client sees the run's output end with the run.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        Raw(SYS_close, fd);
    Raw(SYS_prctl, PR_SET_NAME, Address("quorell-run"));
    // The program is the namespace's second process, started a moment later: this one ends as
    // soon as it has, without waiting for the client to come round to it.
    long program;
    while ((program = Raw(SYS_pidfd_open, 2, 0)) == -ESRCH)
        Raw(SYS_sched_yield);
    const std::uint64_t childEnded = std::uint64_t(1) << (SIGCHLD - 1);
    const long children = Raw(SYS_signalfd4, -1, Address(&childEnded), kSigsetBytes, SFD_NONBLOCK);
    pollfd watched[2];
    watched[0].fd = static_cast<int>(program);
    watched[1].fd = static_cast<int>(children);
    for (;;) {
        while (Raw(SYS_wait4, -1, 0, WNOHANG | __WALL, 0) > 0) { }
        if (program < 0 || children < 0) {
            Raw(SYS_rt_sigtimedwait, Address(&childEnded), 0, 0, kSigsetBytes);
            continue;
        }
        for (pollfd &each : watched) {
            each.events = POLLIN;
            each.revents = 0;
        }
        Raw(SYS_ppoll, Address(watched), 2, 0, 0);
        if (watched[0].revents != 0)
            Raw(SYS_exit_group, 0);
        char taken[128];
        while (Raw(SYS_read, children, Address(taken), sizeof taken) > 0) { }
    }
}

struct Probe {
    int userNamespace;
    const char *failedCall;
    int error;
};

// Makes, and leaves at once, the namespaces a run's first child makes.
QUORELL_SYSCALLS_ONLY int ProbeMain(void *argument)
{
    auto *probe = static_cast<Probe *>(argument);
    long error = 0;
    if (probe->userNamespace >= 0
        && Call(::syscall(SYS_setns, probe->userNamespace, CLONE_NEWUSER), error) != 0)
        probe->failedCall = "setns(CLONE_NEWUSER)";
    else if (Call(::syscall(SYS_unshare, CLONE_NEWPID), error) != 0)
        probe->failedCall = "unshare(CLONE_NEWPID)";
    probe->error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 0);
    return 0;
}

#endif

// The program itself, once the first child has set everything up: its session, its parent's
// death where there is no namespace to end it, its signal mask, then the program.
QUORELL_SYSCALLS_ONLY int ProgramMain(void *argument)
{
    auto *job = static_cast<ChildJob *>(argument);
    long error = 0;
    if (job->diesWithClient && !job->inPidNamespace) {
        if (Call(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), error) != 0)
            return Fail(job, "prctl(PR_SET_PDEATHSIG)", error);
        // A client that ended before the request took would send nothing.
        if (::syscall(SYS_getppid) != job->parent)
            return Fail(job, "getppid", ESRCH);
    }
    if (job->newSession && Call(::syscall(SYS_setsid), error) < 0)
        return Fail(job, "setsid", error);
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
    ::syscall(SYS_execve, job->path, job->argv, job->envp);
    return Fail(job, "execve", errno);
}

// The first child: the signals put back, the namespaces made (a process that joins a user
// namespace must have no threads, which the client has), the descriptors set up; then the
// namespace's first process and the program, both the client's children, and it ends.
QUORELL_SYSCALLS_ONLY int FirstChildMain(void *argument)
{
    auto *job = static_cast<ChildJob *>(argument);
    long error = 0;
    // A handler the client installed would run in the client's memory: every caught signal is
    // set back to its default before anything can arrive, and so are those asked for. 32 and
    // 33 belong to the C library's threads.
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
    if (job->newUserNamespace && Call(::syscall(SYS_unshare, CLONE_NEWUSER), error) != 0)
        return Fail(job, "unshare(CLONE_NEWUSER)", error);
    // The namespaces are this process's children's: the first one started from here is the
    // namespace's first process, the program the second.
    if (job->pidNamespace) {
        if (job->userNamespace >= 0
            && Call(::syscall(SYS_setns, job->userNamespace, CLONE_NEWUSER), error) != 0) {
            job->noNamespaceCall = "setns(CLONE_NEWUSER)";
            job->noNamespaceError = static_cast<int>(error);
        } else if (Call(::syscall(SYS_unshare, CLONE_NEWPID), error) != 0) {
            job->noNamespaceCall = "unshare(CLONE_NEWPID)";
            job->noNamespaceError = static_cast<int>(error);
        } else {
            job->inPidNamespace = true;
        }
    }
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
#if QUORELL_PID_NAMESPACES
    if (job->inPidNamespace) {
        const long init
            = Call(::clone(InitMain, job->initStack, CLONE_VM | CLONE_PARENT, nullptr), error);
        if (init < 0)
            return Fail(job, "clone", error);
        job->init = static_cast<pid_t>(init);
    }
#endif
    const long program = Call(
        ::clone(ProgramMain, job->programStack, CLONE_VM | CLONE_VFORK | CLONE_PARENT, job), error);
    if (program < 0)
        return Fail(job, "clone", error);
    job->program = static_cast<pid_t>(program);
    ::syscall(SYS_exit_group, 0);
    return 0;
}

#endif

} // namespace

SpawnFailure CanMakePidNamespace(int userNamespace)
{
#if QUORELL_PID_NAMESPACES
    const ChildStack stack(16 * 1024);
    if (!stack.IsMapped())
        return Failed("mmap");
    Probe probe { userNamespace, nullptr, 0 };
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
    job.pidNamespace = pidNamespace_ && kPidNamespaces;
    job.userNamespace = userNamespace_;
    job.newUserNamespace = newUserNamespace_;
    job.parent = ::getpid();
    for (const int signal : toDefault_)
        job.toDefault |= std::uint64_t(1) << (signal - 1);

    Started started;
    if (pidNamespace_ && !kPidNamespaces)
        started.noNamespace = { "PID namespaces (not built for this processor)", ENOSYS };
    // The first child's stack, and the program's below it until it runs; the client waits
    // meanwhile (CLONE_VFORK). The namespace's first process keeps its own for the run.
    constexpr std::size_t kStackBytes = 64 * 1024;
    const ChildStack stacks(2 * kStackBytes);
    job.programStack = stacks.Top(kStackBytes);
    if (job.pidNamespace) {
        started.initStack = ChildStack(16 * 1024);
        job.initStack = started.initStack.Top();
    }
    if (!stacks.IsMapped() || (job.pidNamespace && !started.initStack.IsMapped())) {
        started.failure = Failed("mmap");
        return started;
    }
    // No signal reaches the children before they have put their handlers back to their
    // defaults; the namespace's first process keeps them all blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t first
        = ::clone(FirstChildMain, stacks.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (first < 0) {
        started.failure = { "clone", cloneError };
        return started;
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) { }
    if (job.noNamespaceCall != nullptr)
        started.noNamespace = { job.noNamespaceCall, job.noNamespaceError };
    if (job.failedCall == nullptr && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        job.failedCall = "clone (the child setting up ended)";
    if (job.failedCall != nullptr) {
        // What did start is ended and reaped: the program first, as the namespace's first
        // process ends only once nothing else in its namespace is left.
        if (job.program > 0) {
            ::kill(job.program, SIGKILL);
            while (::waitpid(job.program, nullptr, 0) < 0 && errno == EINTR) { }
        }
        if (job.init > 0) {
            ::kill(job.init, SIGKILL);
            while (::waitpid(job.init, nullptr, 0) < 0 && errno == EINTR) { }
        }
        started.initStack = ChildStack();
        started.failure = { job.failedCall, job.error };
        return started;
    }
    started.pid = job.program;
    started.init = job.init;
    if (job.init == 0)
        started.initStack = ChildStack();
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

} // namespace quorell
