#include "systools/guard.h"

#include "base/files.h"
#include "systools/runspace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace quorell {
namespace {

// What a signal handler ends: kill(2)'s target for the run that runs now, 0 when none runs.
std::atomic<pid_t> running { 0 };
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in signal handlers");

std::string guardProgram;
// The user namespace an ordinary user's runs make their PID namespaces in, made before the
// first run; whether a PID namespace could be made then; and why runs make none, once known.
UniqueFd userNamespace;
#if QUORELL_PID_NAMESPACES
bool probed = false;
#endif
SpawnFailure refused;

extern "C" void EndChildThenClient(int signal)
{
    EndRunningChild();
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal); // delivered, with its default action, once this handler returns
}

#if QUORELL_PID_NAMESPACES

SpawnFailure WriteProcFile(const std::string &path, std::string_view text, const char *call)
{
    const UniqueFd file(OpenRetrying(path, O_WRONLY | O_CLOEXEC));
    if (!file.IsOpen())
        return { call, errno };
    ssize_t written;
    while ((written = ::write(file.Get(), text.data(), text.size())) < 0 && errno == EINTR) { }
    if (written != static_cast<ssize_t>(text.size()))
        return { call, written < 0 ? errno : EIO };
    return {};
}

// Makes the runs' user namespace. The guard program is its first process, and waits for its
// standard input to end while the client writes the namespace's id maps (the user's own uid and
// gid to themselves, so that what a run sees and writes keeps its owner) and holds on to the
// namespace. A child that shares the client's memory cannot be that process: its maps may be
// written only while its own user may look into it, which the client, holding the master
// password, never allows.
// Whether /proc names processes by their numbers here: it does for the PID namespace it was
// mounted for, where /proc/self is this process.
bool ProcIsThisNamespaces()
{
    char self[32] {};
    const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
    return length > 0
        && std::string_view(self, static_cast<std::size_t>(length)) == std::to_string(::getpid());
}

SpawnFailure MakeUserNamespace()
{
    if (guardProgram.empty())
        return { "quorell-guard (none set)", ENOENT };
    // The guard's maps are written through its number in /proc: only where that is its own.
    if (!ProcIsThisNamespaces())
        return { "/proc (mounted for another PID namespace)", ENOTSUP };
    UniqueFd holdRead, holdWrite;
    if (const SpawnFailure failed = MakePipe(holdRead, holdWrite, ParentEnd::Writes))
        return failed;
    SpawnPlan plan;
    plan.Duplicate(holdRead.Get(), STDIN_FILENO);
    plan.Open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    plan.Duplicate(STDOUT_FILENO, STDERR_FILENO);
    plan.CloseFrom(STDERR_FILENO + 1);
    plan.InNewUserNamespace();
    const SpawnPlan::Started started = plan.Start(guardProgram, std::string(kGuardProgramName));
    holdRead.Close();
    if (started.failure)
        return std::string_view(started.failure.call) == "execve"
            ? SpawnFailure { "execve (quorell-guard)", started.failure.error }
            : started.failure;
    // The guard is this process's child, not yet reaped: its number is its own.
    const std::string proc = "/proc/" + std::to_string(started.pid) + "/";
    const auto map
        = [](unsigned id) { return std::to_string(id) + ' ' + std::to_string(id) + " 1"; };
    SpawnFailure failure = WriteProcFile(proc + "setgroups", "deny", "write(setgroups)");
    if (!failure)
        failure = WriteProcFile(proc + "uid_map", map(::geteuid()), "write(uid_map)");
    if (!failure)
        failure = WriteProcFile(proc + "gid_map", map(::getegid()), "write(gid_map)");
    if (!failure) {
        userNamespace.Reset(OpenRetrying(proc + "ns/user", O_RDONLY | O_CLOEXEC));
        if (!userNamespace.IsOpen())
            failure = { "open(ns/user)", errno };
    }
    holdWrite.Close();
    while (::waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) { }
    return failure;
}

#endif

} // namespace

void GuardChildren(const std::string &program)
{
    struct sigaction childDefault { };
    childDefault.sa_handler = SIG_DFL;
    sigemptyset(&childDefault.sa_mask);
    ::sigaction(SIGCHLD, &childDefault, nullptr);

    // With no run the handlers change nothing, so they stay once set. Signals the process
    // ignores or handles itself are left alone.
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

const std::string &GuardProgramPath()
{
    return guardProgram;
}

Containment NextContainment()
{
#if QUORELL_PID_NAMESPACES
    if (!refused && ::geteuid() != 0 && !userNamespace.IsOpen())
        refused = MakeUserNamespace();
    // Found out before the first run, so that each run has the guard it needs.
    if (!refused && !std::exchange(probed, true))
        refused = CanMakePidNamespace(userNamespace.Get());
    if (refused)
        return { false, -1, refused };
    return { true, userNamespace.Get(), {} };
#else
    return { false, -1, { "PID namespaces (not in this build)", ENOSYS } };
#endif
}

void NamespaceRefused(const SpawnFailure &why)
{
    refused = why;
    userNamespace.Close();
}

void RunStarted(pid_t target)
{
    running.store(target);
}

bool RunEnding()
{
    return running.exchange(0) != 0;
}

void EndRunningChild()
{
    const pid_t target = running.exchange(0);
    if (target != 0)
        ::kill(target, SIGKILL);
}

} // namespace quorell
