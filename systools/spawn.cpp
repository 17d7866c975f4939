#include "systools/spawn.h"

#include "base/platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#if QUORELL_LINUX_EXTRAS
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// Moves a pipe end off descriptors 0 to 2.
bool MoveAboveStandardStreams(UniqueFd &fd)
{
    if (fd.Get() > STDERR_FILENO)
        return true;
    const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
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
// client's memory and may only make system calls.
struct ChildJob {
    const char *path;
    char *const *argv;
    char *const *envp;
    const SpawnPlan::Action *actions;
    std::size_t actionCount;
    int closeFrom;
    bool newGroup;
    bool newSession;
    bool diesWithClient;
    pid_t parent;
    std::uint64_t toDefault; // bit n - 1 for signal n
    // Set by the child when a step fails; read once the child has run its program or ended.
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

// The child, from clone to exec: system calls only (no libc state, no sanitizer hooks), on a
// stack of its own.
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

QUORELL_SYSCALLS_ONLY int ChildMain(void *argument)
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
    if (job->diesWithClient) {
        if (Call(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), error) != 0)
            return Fail(job, "prctl(PR_SET_PDEATHSIG)", error);
        // A client that ended before the request took would send nothing.
        if (::syscall(SYS_getppid) != job->parent)
            return Fail(job, "getppid", ESRCH);
    }
    if (job->newSession) {
        if (Call(::syscall(SYS_setsid), error) < 0)
            return Fail(job, "setsid", error);
    } else if (job->newGroup && Call(::syscall(SYS_setpgid, 0, 0), error) != 0) {
        return Fail(job, "setpgid", error);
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
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
    ::syscall(SYS_execve, job->path, job->argv, job->envp);
    return Fail(job, "execve", errno);
}

#endif

} // namespace

SpawnFailure MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd, ParentEnd parentEnd)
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
    if (!MoveAboveStandardStreams(readEnd) || !MoveAboveStandardStreams(writeEnd))
        return Failed("fcntl(F_DUPFD_CLOEXEC)");
    const int parents = parentEnd == ParentEnd::Reads ? readEnd.Get() : writeEnd.Get();
    const int flags = ::fcntl(parents, F_GETFL);
    if (flags < 0 || ::fcntl(parents, F_SETFL, flags | O_NONBLOCK) != 0)
        return Failed("fcntl(O_NONBLOCK)");
    return {};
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

void SpawnPlan::NewProcessGroup()
{
    newGroup_ = true;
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
    job.newGroup = newGroup_;
    job.newSession = newSession_;
    job.diesWithClient = diesWithClient_;
    job.parent = ::getpid();
    for (const int signal : toDefault_)
        job.toDefault |= std::uint64_t(1) << (signal - 1);

    // The child's stack until it runs its program; the client waits meanwhile (CLONE_VFORK).
    constexpr std::size_t kStackBytes = 64 * 1024;
    void *stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return { -1, Failed("mmap") };
    // No signal reaches the child before it has put its handlers back to their defaults.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = ::clone(ChildMain, static_cast<char *>(stack) + kStackBytes,
        CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kStackBytes);
    if (pid < 0)
        return { -1, { "clone", cloneError } };
    if (job.failedCall != nullptr) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return { -1, { job.failedCall, job.error } };
    }
    return { pid, {} };
}

#else

SpawnPlan::Started SpawnPlan::Start(
    const std::string &path, const std::string &name, const std::vector<std::string> &arguments)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int error = posix_spawn_file_actions_init(&actions))
        return { -1, { "posix_spawn_file_actions_init", error } };
    if (const int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return { -1, { "posix_spawnattr_init", error } };
    }
    SpawnFailure failure;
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
    const bool ownGroup = newGroup_ && !newSession_;
#else
    // Without a session of its own, a group of its own is the most the system offers.
    const bool ownGroup = newGroup_ || newSession_;
#endif
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        note("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attributes, 0));
    }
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
    if (failure)
        return { -1, failure };
    return { pid, {} };
}

#endif

} // namespace quorell
