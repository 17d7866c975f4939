#include "systools/runner.h"

#include "base/files.h"
#include "systools/child.h"
#include "systools/guard.h"
#include "systools/spawn.h"
#include "systools/streams.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

// Calls the caller's hook while a child runs, at most once per interval.
class WaitHook {
public:
    explicit WaitHook(const std::function<void()> &hook)
        : hook_(hook)
        , due_(Clock::now() + kWaitHookInterval)
    {
    }

    // When the hook is next due; nothing when there is no hook.
    std::optional<Clock::time_point> Due() const
    {
        return hook_ ? std::optional(due_) : std::nullopt;
    }
    void RunIfDue()
    {
        if (!hook_ || Clock::now() < due_)
            return;
        hook_();
        due_ = Clock::now() + kWaitHookInterval;
    }

private:
    const std::function<void()> &hook_;
    Clock::time_point due_;
};

std::optional<Clock::time_point> Earliest(
    std::optional<Clock::time_point> a, std::optional<Clock::time_point> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

bool HasNul(const std::string &text)
{
    return text.find('\0') != std::string::npos;
}

// Starts path in the runs' PID namespace where containment allows it, else through the guard
// program where there is one; as the leader of a new session (and so of a process group), its
// standard streams on the pipes (or standard input on the null device) and every other descriptor
// closed but the guard's; it starts with no signal blocked and SIGPIPE at its default, whatever
// this thread has blocked or the client has ignored, and is killed should the client end first.
SpawnPlan::Started Spawn(const std::string &path, const std::string &program,
    const std::vector<std::string> &arguments, Pipes &pipes, bool withInput,
    const Containment &containment, bool guarded)
{
    SpawnPlan plan;
    if (withInput)
        plan.Duplicate(pipes.inRead.Get(), STDIN_FILENO);
    else
        plan.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.Duplicate(pipes.outWrite.Get(), STDOUT_FILENO);
    plan.Duplicate(pipes.errWrite.Get(), STDERR_FILENO);
    plan.NewSession();
    plan.ResetSignals({ SIGPIPE });
    if (!guarded) {
        plan.CloseFrom(STDERR_FILENO + 1);
        plan.DiesWithTheClient();
        if (containment.pidNamespace)
            plan.InPidNamespace(containment.userNamespace);
        return plan.Start(path, program, arguments);
    }
    // The guard must outlive the client to end the run: it sees the client end on its own.
    plan.Duplicate(pipes.lifeRead.Get(), kGuardLifeFd);
    plan.Duplicate(pipes.reportWrite.Get(), kGuardReportFd);
    plan.CloseFrom(kGuardReportFd + 1);
    std::vector<std::string> withProgram { path, program };
    withProgram.insert(withProgram.end(), arguments.begin(), arguments.end());
    return plan.Start(GuardProgramPath(), std::string(kGuardProgramName), withProgram);
}

// How a started run was contained, in words for a log.
std::string DescribeContainment(bool inPidNamespace, bool guarded, const SpawnFailure &noNamespace)
{
    if (inPidNamespace)
        return "in the runs' PID namespace";
    std::string described = guarded
        ? "in a process group of its own, which its guard ends with the client; no PID namespace"
        : "in a process group of its own only; no PID namespace";
    if (noNamespace)
        described
            += std::string(" (") + noNamespace.call + ": " + std::strerror(noNamespace.error) + ")";
    return described;
}

// How a program that ended with this wait status ended.
void Ended(int status, RunResult &result)
{
    if (WIFSIGNALED(status)) {
        result.end = ChildEnd::Signalled;
        result.status = WTERMSIG(status);
    } else {
        result.end = ChildEnd::Exited;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    }
}

ChildEnd ForSpawnError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return ChildEnd::NotFound;
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY:
        return ChildEnd::NotExecutable;
    default:
        return ChildEnd::NotStarted;
    }
}

// Milliseconds for poll until the earliest of the moments given; -1 when there is none.
int TimeoutUntil(std::optional<Clock::time_point> wake)
{
    if (!wake)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Feeds and reads the child until it ends, passes its deadline or its output cap. The child
// is looked at before the clock: one that has ended keeps its output even when the runner
// comes back late (a stopped or busy client).
void WaitForChild(Child &child, Streams &streams, const RunOptions &options,
    Clock::time_point start, RunResult &result)
{
    std::optional<Clock::time_point> end;
    if (options.deadline)
        end = start + *options.deadline;
    WaitHook hook(options.whileWaiting);
    // Without a descriptor for the child's end, it is looked at again soon after its output
    // closes, then less and less often.
    constexpr std::chrono::milliseconds kLookAgain(10);
    std::chrono::milliseconds pause(1);

    for (;;) {
        if (child.HasEnded()) {
            child.End();
            streams.Drain();
            const std::optional<int> status = child.EndAndReap();
            if (streams.pastCap)
                result.end = ChildEnd::PastOutputCap;
            else
                Ended(status.value_or(0), result);
            return;
        }
        if (streams.pastCap) {
            child.EndAndReap();
            result.end = ChildEnd::PastOutputCap;
            return;
        }
        if (end && Clock::now() >= *end) {
            child.EndAndReap();
            result.end = ChildEnd::PastDeadline;
            return;
        }

        std::optional<Clock::time_point> wake = Earliest(end, hook.Due());
        if (child.ExitFd() < 0) {
            // A child that ends nearly always closes its pipes, which wakes the wait.
            const bool pipesOpen = streams.AnyOpen();
            wake = Earliest(wake, Clock::now() + (pipesOpen ? kLookAgain : pause));
            if (!pipesOpen)
                pause = std::min(pause * 2, kLookAgain);
        }
        if (!streams.Exchange(TimeoutUntil(wake), child.ExitFd())) {
            result.error = errno;
            result.failedCall = "poll";
            child.EndAndReap();
            result.end = ChildEnd::WaitFailed;
            return;
        }
        hook.RunIfDue();
    }
}

} // namespace

std::string DescribeEnd(const RunResult &result, const RunOptions &options)
{
    // "(pipe2: Too many open files)": the call that failed, where it is known, and why.
    const auto because = [&result] {
        const std::string call
            = result.failedCall != nullptr ? std::string(result.failedCall) + ": " : std::string();
        return " (" + call + std::strerror(result.error) + ")";
    };
    switch (result.end) {
    case ChildEnd::Exited:
        return "exit code " + std::to_string(result.status);
    case ChildEnd::Signalled:
        return "signal " + std::to_string(result.status);
    case ChildEnd::NotFound:
        return "not found";
    case ChildEnd::NotExecutable:
        return "not executable (" + std::string(std::strerror(result.error)) + ")";
    case ChildEnd::NotStarted:
        return "could not start" + because();
    case ChildEnd::PastDeadline:
        return "passed its deadline of "
            + std::to_string(options.deadline ? options.deadline->count() : 0) + " ms";
    case ChildEnd::PastOutputCap:
        return "passed its output cap of "
            + std::to_string(options.maxOutput ? *options.maxOutput : 0) + " bytes";
    case ChildEnd::WaitFailed:
        return "could not be waited for" + because();
    case ChildEnd::Unguarded:
        return "not run: it could not be guarded" + because();
    }
    return "unknown";
}

std::string FindProgram(const std::string &program)
{
    if (program.empty() || HasNul(program))
        return {};
    if (program.find('/') != std::string::npos)
        return program;
    const char *path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (directory.empty())
            continue;
        std::string candidate = JoinPath(directory, program);
        if (ExistsAndIsNotDirectory(candidate))
            return candidate;
    }
    return {};
}

RunResult RunProgram(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options)
{
    const Clock::time_point start = Clock::now();
    RunResult result;
    const auto finish = [&](ChildEnd end, int error, const char *failedCall = nullptr) {
        result.end = end;
        result.error = error;
        result.failedCall = failedCall;
        result.duration
            = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return std::move(result);
    };

    // A NUL byte cannot be passed to a program; cutting the argument short would run it
    // with something the caller did not ask for.
    if (std::any_of(arguments.begin(), arguments.end(), HasNul))
        return finish(ChildEnd::NotStarted, EINVAL);
    result.path = FindProgram(program);
    const std::string &path = result.path;
    if (path.empty())
        return finish(ChildEnd::NotFound, ENOENT);
    // Without a namespace, through the guard; a program that set none (a test's, say) runs its
    // children in process groups of their own only.
    const Containment containment = NextContainment();
    const bool guarded = !containment.pidNamespace && !GuardProgramPath().empty();
    Pipes pipes;
    if (const SpawnFailure failed = pipes.Open(options.input.has_value(), guarded))
        return finish(ChildEnd::NotStarted, failed.error, failed.call);

    // Until the child and all it started are ended, the child is not reaped.
    const ChildrenWaitToBeReaped waiting;
    SpawnPlan::Started started
        = Spawn(path, program, arguments, pipes, options.input.has_value(), containment, guarded);
    if (started.noNamespace)
        NamespaceRefused(started.noNamespace);
    if (const SpawnFailure failed = started.failure) {
        const bool exec = std::string_view(failed.call) == "execve"
            || std::string_view(failed.call) == "posix_spawn";
        if (guarded && exec)
            return finish(ChildEnd::Unguarded, failed.error, failed.call);
        return finish(
            exec ? ForSpawnError(failed.error) : ChildEnd::NotStarted, failed.error, failed.call);
    }
    result.inPidNamespace = started.init > 0;
    result.containment = DescribeContainment(result.inPidNamespace, guarded,
        started.noNamespace ? started.noNamespace : containment.refused);
    Child child(started);
    pipes.CloseChildEnds();

    Streams streams(pipes, options.input ? std::string_view(*options.input) : std::string_view(),
        options.maxOutput.value_or(SIZE_MAX), options.keepErrorOutput);
    WaitForChild(child, streams, options, start, result);
    // A guard that ended by itself says how its program ended; one that was ended, nothing.
    GuardReport report {};
    if (guarded && (result.end == ChildEnd::Exited || result.end == ChildEnd::Signalled)
        && ReadRetrying(pipes.reportRead.Get(), &report, sizeof report) == sizeof report) {
        if (report.kind == GuardReport::Ended) {
            Ended(report.value, result);
        } else {
            result.end = ForSpawnError(report.value);
            result.error = report.value;
            result.failedCall = "posix_spawn";
        }
    }
    result.outputBytes = streams.outputBytes;
    result.errorOutput = std::move(streams.errorOutput);
    // Past its deadline a child's output counts as empty, whatever part of it came.
    if (result.end != ChildEnd::PastDeadline && result.end != ChildEnd::WaitFailed)
        result.output = std::move(streams.output);
    return finish(result.end, result.error, result.failedCall);
}

std::string RunCommand(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options)
{
    return RunProgram(program, arguments, options).output;
}

} // namespace quorell
