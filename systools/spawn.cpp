#include "systools/spawn.h"

#include "base/platform.h"
#include "systools/childcalls.h"
#include "systools/runspace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#if QUORELL_LINUX_EXTRAS
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#else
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

QUORELL_SYSCALLS_ONLY int Fail(ChildJob *job, const char *call, long error)
{
    job->failedCall = call;
    job->error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 127);
    return 127;
}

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

#endif

} // namespace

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
    RunsNamespaceNow runs;
    if (pidNamespace_) {
        started.noNamespace = EnsureRunsNamespace(userNamespace_, runs);
        if (!started.noNamespace) {
            job.inPidNamespace = true;
            job.pidNamespace = runs.pidNamespace;
            job.userNamespace = userNamespace_;
            started.init = runs.init;
        }
    }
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
    if (job.inPidNamespace)
        RunBeginsInNamespace(job.programInNamespace);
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
