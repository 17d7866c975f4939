#include "systools/runner.h"

#include "base/files.h"
#include "systools/child.h"
#include "systools/guard.h"
#include "systools/spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked for per read or write; a pipe rarely holds more at once.
constexpr std::size_t kChunk = 64 * 1024;

// Blocks SIGPIPE in this thread while the child's standard input is written, so that a
// child that stops reading gives EPIPE instead of ending the client. A SIGPIPE raised
// meanwhile is taken off the thread before the mask is restored; one that was already
// pending belongs to someone else and is left alone.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t previous;
        sigemptyset(&previous);
        pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous);
        wasBlocked_ = sigismember(&previous, SIGPIPE) == 1;
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;
    ~SigpipeBlock()
    {
        // sigwait takes the pending SIGPIPE without blocking, as it is known to be pending
        // (and sigtimedwait does not exist on macOS).
        sigset_t pending;
        sigemptyset(&pending);
        if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            sigwait(&sigpipe_, &taken);
        }
        if (!wasBlocked_)
            pthread_sigmask(SIG_UNBLOCK, &sigpipe_, nullptr);
    }

private:
    sigset_t sigpipe_;
    bool wasPending_ = false;
    bool wasBlocked_ = false;
};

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

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool HasNul(const std::string &text)
{
    return text.find('\0') != std::string::npos;
}

// The pipes of one run; the child's ends are closed once it has started.
struct Pipes {
    UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;

    SpawnFailure Open(bool withInput)
    {
        if (withInput) {
            if (const SpawnFailure failed = MakePipe(inRead, inWrite, ParentEnd::Writes))
                return failed;
        }
        if (const SpawnFailure failed = MakePipe(outRead, outWrite, ParentEnd::Reads))
            return failed;
        return MakePipe(errRead, errWrite, ParentEnd::Reads);
    }
    void CloseChildEnds()
    {
        inRead.Close();
        outWrite.Close();
        errWrite.Close();
    }
};

// Starts path as the leader of a new session (and so of a process group), its standard streams
// on the pipes (or standard input on the null device) and every other descriptor closed; it
// starts with no signal blocked and SIGPIPE at its default, whatever this thread has blocked or
// the client has ignored, and is killed should the client end first.
SpawnPlan::Started Spawn(const std::string &path, const std::string &program,
    const std::vector<std::string> &arguments, Pipes &pipes, bool withInput)
{
    SpawnPlan plan;
    if (withInput)
        plan.Duplicate(pipes.inRead.Get(), STDIN_FILENO);
    else
        plan.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.Duplicate(pipes.outWrite.Get(), STDOUT_FILENO);
    plan.Duplicate(pipes.errWrite.Get(), STDERR_FILENO);
    plan.CloseFrom(STDERR_FILENO + 1);
    // Killing the group ends whatever the child started; what leaves the group stays in the
    // session.
    plan.NewSession();
    plan.DiesWithTheClient();
    plan.ResetSignals({ SIGPIPE });
    return plan.Start(path, program, arguments);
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

// The client's ends of the pipes while a child runs: standard output kept up to the cap,
// standard error kept up to its own bound and the rest dropped, standard input written.
class Streams {
public:
    Streams(Pipes &pipes, const RunOptions &options)
        : pipes_(pipes)
        , input_(options.input ? std::string_view(*options.input) : std::string_view())
        , cap_(options.maxOutput.value_or(SIZE_MAX))
        , keepError_(options.keepErrorOutput)
    {
        if (input_.empty())
            pipes_.inWrite.Close();
        if (pipes_.inWrite.IsOpen())
            sigpipeBlock_.emplace();
    }

    std::string output;
    std::string errorOutput;
    std::size_t outputBytes = 0;
    bool pastCap = false;

    // Waits up to timeoutMs (-1: no bound) for a pipe to be ready, for exitFd (the child's
    // end) or for guardFd (the guard's); reads and writes what is ready. False when poll itself
    // failed; errno tells why. guardGone tells whether guardFd woke it.
    bool Exchange(int timeoutMs, int exitFd, int guardFd, bool &guardGone)
    {
        // Closed ends stay in the table as -1, which poll passes over.
        std::array<pollfd, 5> watched { {
            { pipes_.outRead.Get(), POLLIN, 0 },
            { pipes_.errRead.Get(), POLLIN, 0 },
            { pipes_.inWrite.Get(), POLLOUT, 0 },
            { exitFd, POLLIN, 0 },
            { guardFd, POLLIN, 0 },
        } };
        const int ready = ::poll(watched.data(), watched.size(), timeoutMs);
        guardGone = false;
        if (ready < 0)
            return errno == EINTR;
        if (ready > 0) {
            if (watched[0].revents != 0)
                ReadOutput();
            if (watched[1].revents != 0)
                ReadError();
            if (watched[2].revents != 0)
                WriteInput();
            guardGone = watched[4].revents != 0;
        }
        return true;
    }

    // Takes what is left in the pipes once the child has ended and its group was killed,
    // without waiting. A pipe holds at most a few hundred KiB: what the child wrote before it
    // ended is all there, and a writer from outside its group cannot keep this going.
    void Drain()
    {
        std::size_t budget = 4 * 1024 * 1024;
        while (pipes_.outRead.IsOpen() && !pastCap && budget >= kChunk && ReadOutput() == Got::Data)
            budget -= kChunk;
        budget = 4 * 1024 * 1024;
        while (pipes_.errRead.IsOpen() && budget >= kChunk && ReadError() == Got::Data)
            budget -= kChunk;
    }

    bool AnyOpen() const
    {
        return pipes_.outRead.IsOpen() || pipes_.errRead.IsOpen() || pipes_.inWrite.IsOpen();
    }

private:
    enum class Got { Data, Nothing, Ended };

    static Got Outcome(ssize_t got, int error)
    {
        if (got > 0)
            return Got::Data;
        return got < 0 && WouldBlock(error) ? Got::Nothing : Got::Ended;
    }

    // Reads onto the end of output, straight into the string, up to the cap; at the cap, one
    // byte more is read aside to tell whether the child writes past it.
    Got ReadOutput()
    {
        const int fd = pipes_.outRead.Get();
        const std::size_t used = output.size();
        Got got;
        if (used == cap_) {
            char extra;
            const ssize_t n = ReadRetrying(fd, &extra, 1);
            got = Outcome(n, errno);
            if (got == Got::Data) {
                ++outputBytes;
                pastCap = true;
            }
        } else {
            const std::size_t wanted = std::min(kChunk, cap_ - used);
            // Growing by a fixed step leaves the string's own doubling to size the buffer;
            // only the step is initialised, so unused capacity is never touched.
            output.resize(used + wanted);
            const ssize_t n = ReadRetrying(fd, output.data() + used, wanted);
            const int error = errno;
            const std::size_t kept = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            output.resize(used + kept);
            outputBytes += kept;
            got = Outcome(n, error);
        }
        if (got == Got::Ended)
            pipes_.outRead.Close();
        return got;
    }

    Got ReadError()
    {
        std::array<char, 16 * 1024> scratch;
        const ssize_t n = ReadRetrying(pipes_.errRead.Get(), scratch.data(), scratch.size());
        const Got got = Outcome(n, errno);
        if (got == Got::Data && errorOutput.size() < keepError_) {
            const std::size_t room = keepError_ - errorOutput.size();
            errorOutput.append(scratch.data(), std::min(room, static_cast<std::size_t>(n)));
        }
        if (got == Got::Ended)
            pipes_.errRead.Close();
        return got;
    }

    // Writes the next part of the input; the pipe is closed once everything is written or
    // the child has closed its end (EPIPE).
    void WriteInput()
    {
        const std::size_t size = std::min(input_.size() - written_, kChunk);
        ssize_t put;
        do {
            put = ::write(pipes_.inWrite.Get(), input_.data() + written_, size);
        } while (put < 0 && errno == EINTR);
        if (put > 0)
            written_ += static_cast<std::size_t>(put);
        if ((put < 0 && !WouldBlock(errno)) || written_ == input_.size()) {
            pipes_.inWrite.Close();
            // Qt runs on this thread in the wait hook: SIGPIPE is blocked only while input is
            // sent.
            sigpipeBlock_.reset();
        }
    }

    Pipes &pipes_;
    std::string_view input_;
    std::size_t written_ = 0;
    std::optional<SigpipeBlock> sigpipeBlock_;
    const std::size_t cap_;
    const std::size_t keepError_;
};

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
void WaitForChild(Child &child, RunningChild &running, Streams &streams, const RunOptions &options,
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
            child.KillGroup();
            streams.Drain();
            const std::optional<int> status = child.EndGroupAndReap();
            if (streams.pastCap) {
                result.end = ChildEnd::PastOutputCap;
            } else if (status && WIFSIGNALED(*status)) {
                result.end = ChildEnd::Signalled;
                result.status = WTERMSIG(*status);
            } else {
                result.end = ChildEnd::Exited;
                result.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 0;
            }
            return;
        }
        if (streams.pastCap) {
            child.EndGroupAndReap();
            result.end = ChildEnd::PastOutputCap;
            return;
        }
        if (end && Clock::now() >= *end) {
            child.EndGroupAndReap();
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
        bool guardGone = false;
        if (!streams.Exchange(TimeoutUntil(wake), child.ExitFd(), running.GuardFd(), guardGone)) {
            result.error = errno;
            result.failedCall = "poll";
            child.EndGroupAndReap();
            result.end = ChildEnd::WaitFailed;
            return;
        }
        // A guard that has gone is replaced at once; a child no guard can be told of is ended.
        if (guardGone) {
            if (const SpawnFailure failed = running.GuardGone()) {
                child.EndGroupAndReap();
                result.end = ChildEnd::GuardLost;
                result.error = failed.error;
                result.failedCall = failed.call;
                return;
            }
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
    case ChildEnd::GuardLost:
        return "ended: its guard had gone and could not be replaced" + because();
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
    Pipes pipes;
    if (const SpawnFailure failed = pipes.Open(options.input.has_value()))
        return finish(ChildEnd::NotStarted, failed.error, failed.call);

    // A child that cannot be guarded is not started: it could outlive the client.
    RunningChild running;
    if (const SpawnFailure refused = running.Refusal())
        return finish(ChildEnd::Unguarded, refused.error, refused.call);
    const SpawnPlan::Started started
        = Spawn(path, program, arguments, pipes, options.input.has_value());
    if (const SpawnFailure failed = started.failure) {
        const bool exec = std::string_view(failed.call) == "execve"
            || std::string_view(failed.call) == "posix_spawn";
        return finish(
            exec ? ForSpawnError(failed.error) : ChildEnd::NotStarted, failed.error, failed.call);
    }
    Child child(started.pid, running);
    pipes.CloseChildEnds();
    if (const SpawnFailure unguarded = child.Guarding()) {
        child.EndGroupAndReap();
        result.guardNote = running.Note();
        return finish(ChildEnd::Unguarded, unguarded.error, unguarded.call);
    }

    Streams streams(pipes, options);
    WaitForChild(child, running, streams, options, start, result);
    result.guardNote = running.Note();
    result.outputBytes = streams.outputBytes;
    result.errorOutput = std::move(streams.errorOutput);
    // Past its deadline a child's output counts as empty, whatever part of it came.
    if (result.end != ChildEnd::PastDeadline && result.end != ChildEnd::WaitFailed
        && result.end != ChildEnd::GuardLost)
        result.output = std::move(streams.output);
    return finish(result.end, result.error, result.failedCall);
}

std::string RunCommand(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options)
{
    return RunProgram(program, arguments, options).output;
}

} // namespace quorell
