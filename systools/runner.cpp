#include "systools/runner.h"

#include "base/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked for per read or write; a pipe rarely holds more at once.
constexpr std::size_t kChunk = 64 * 1024;

// Keeps a pipe end off descriptors 0 to 2, so that the child's redirections cannot clobber
// one another when the client itself was started with a standard stream closed.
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

// A close-on-exec pipe; the client's end is made non-blocking so that one full pipe never
// holds up the others.
bool MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd, bool clientReads)
{
    int ends[2];
#ifdef __APPLE__
    // No pipe2 on macOS; the client starts children from one thread only, so nothing can
    // fork between the two calls.
    if (::pipe(ends) != 0)
        return false;
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
        return false;
#else
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
#endif
    if (!MoveAboveStandardStreams(readEnd) || !MoveAboveStandardStreams(writeEnd))
        return false;
    const int clientEnd = clientReads ? readEnd.Get() : writeEnd.Get();
    const int flags = ::fcntl(clientEnd, F_GETFL);
    return flags >= 0 && ::fcntl(clientEnd, F_SETFL, flags | O_NONBLOCK) == 0;
}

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

// A child leads a process group of its own, so the signals a terminal or a session sends to
// the client's group (Ctrl-C, hang-up, logout) no longer reach it. While a child runs, a
// signal that would end the client ends the child's group first, so that no tool or curl
// outlives the client. Signals the client ignores or handles itself are left alone.
volatile std::sig_atomic_t runningGroup = 0;

extern "C" void EndChildThenClient(int signal)
{
    const pid_t group = runningGroup;
    if (group > 0)
        ::kill(-group, SIGKILL);
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal); // delivered, with its default action, once this handler returns
}

class ChildEndsWithClient {
public:
    ChildEndsWithClient()
    {
        struct sigaction ending { };
        ending.sa_handler = EndChildThenClient;
        sigemptyset(&ending.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0
                && !(previous_[i].sa_flags & SA_SIGINFO) && previous_[i].sa_handler == SIG_DFL
                && ::sigaction(kSignals[i], &ending, nullptr) == 0;
        }
    }
    ChildEndsWithClient(const ChildEndsWithClient &) = delete;
    ChildEndsWithClient &operator=(const ChildEndsWithClient &) = delete;
    ~ChildEndsWithClient()
    {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            if (installed_[i])
                ::sigaction(kSignals[i], &previous_[i], nullptr);
        }
        runningGroup = 0;
    }

    void Started(pid_t group) { runningGroup = group; }

private:
    static constexpr std::array<int, 4> kSignals = { SIGHUP, SIGINT, SIGQUIT, SIGTERM };
    std::array<struct sigaction, kSignals.size()> previous_ {};
    std::array<bool, kSignals.size()> installed_ {};
};

class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnFileActions(const SpawnFileActions &) = delete;
    SpawnFileActions &operator=(const SpawnFileActions &) = delete;
    ~SpawnFileActions()
    {
        if (ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    bool Ok() const { return ok_; }
    posix_spawn_file_actions_t *Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    ~SpawnAttributes()
    {
        if (ok_)
            posix_spawnattr_destroy(&attributes_);
    }
    bool Ok() const { return ok_; }
    posix_spawnattr_t *Get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

void Reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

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

// The started child, leader of its own process group; the group is killed and the child
// reaped unless it was waited for, so that no early return or exception leaves a running
// process, a grandchild holding its pipes, or a zombie behind.
class Child {
public:
    explicit Child(pid_t pid)
        : pid_(pid)
    {
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (!reaped_)
            KillAndReap();
    }

    void KillAndReap()
    {
        // The group outlives the child until it is reaped, so its id cannot have been reused.
        if (::kill(-pid_, SIGKILL) != 0)
            ::kill(pid_, SIGKILL);
        Reap(pid_);
        reaped_ = true;
    }

    // Waits for the end of the child; false when the deadline came first.
    bool WaitForExit(std::optional<Clock::time_point> end, WaitHook &hook)
    {
        // A child that has closed its output is nearly always on its way out, though it can
        // take a few milliseconds to get there: look again soon, then less and less often, so
        // that its end is seen about when it comes rather than up to 10 ms late.
        std::chrono::microseconds pause(50);
        const bool looking = end || hook.Due();
        for (;;) {
            const pid_t done = ::waitpid(pid_, nullptr, looking ? WNOHANG : 0);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                // ECHILD: reaped elsewhere (SIGCHLD ignored), so it has ended all the same.
                reaped_ = true;
                return true;
            }
            if (done == 0) {
                if (end && Clock::now() >= *end)
                    return false;
                const Clock::duration left = *Earliest(end, hook.Due()) - Clock::now();
                std::this_thread::sleep_for(
                    std::clamp<Clock::duration>(left, Clock::duration::zero(), pause));
                pause
                    = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
                hook.RunIfDue();
            }
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

enum class Read { More, Ended, PastCap };

// Reads what the pipe holds onto the end of sink, straight into the string, up to cap bytes;
// at the cap, one byte more is read aside to tell whether the child writes past it.
Read ReadInto(int fd, std::string &sink, std::size_t cap)
{
    const std::size_t used = sink.size();
    if (used == cap) {
        char extra;
        const ssize_t got = ReadRetrying(fd, &extra, 1);
        if (got > 0)
            return Read::PastCap;
        return got < 0 && WouldBlock(errno) ? Read::More : Read::Ended;
    }
    const std::size_t wanted = std::min(kChunk, cap - used);
    // Growing by a fixed step leaves the string's own doubling to size the buffer; only the
    // step is initialised, so unused capacity is never touched.
    sink.resize(used + wanted);
    const ssize_t got = ReadRetrying(fd, sink.data() + used, wanted);
    const int error = errno;
    sink.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0)
        return Read::More;
    return got < 0 && WouldBlock(error) ? Read::More : Read::Ended;
}

bool Discard(int fd)
{
    std::array<char, 16 * 1024> scratch;
    const ssize_t got = ReadRetrying(fd, scratch.data(), scratch.size());
    return got > 0 || (got < 0 && WouldBlock(errno));
}

// Writes the next part of the input; false once writing is over, because everything is
// written or the child has closed its end (EPIPE).
bool WriteFrom(int fd, std::string_view input, std::size_t &written)
{
    const std::size_t size = std::min(input.size() - written, kChunk);
    ssize_t put;
    do {
        put = ::write(fd, input.data() + written, size);
    } while (put < 0 && errno == EINTR);
    if (put > 0)
        written += static_cast<std::size_t>(put);
    else if (put < 0 && !WouldBlock(errno))
        return false;
    return written < input.size();
}

bool HasNul(const std::string &text)
{
    return text.find('\0') != std::string::npos;
}

} // namespace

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

std::string RunCommand(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options)
{
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> end;
    if (options.deadline)
        end = start + *options.deadline;

    // A NUL byte cannot be passed to a program; cutting the argument short would run it
    // with something the caller did not ask for.
    if (std::any_of(arguments.begin(), arguments.end(), HasNul))
        return {};
    const std::string path = FindProgram(program);
    if (path.empty())
        return {};

    UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (options.input && !MakePipe(inRead, inWrite, false))
        return {};
    if (!MakePipe(outRead, outWrite, true) || !MakePipe(errRead, errWrite, true))
        return {};

    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (!actions.Ok() || !attributes.Ok())
        return {};
    posix_spawn_file_actions_t *fa = actions.Get();
    const int stdinSet = options.input
        ? posix_spawn_file_actions_adddup2(fa, inRead.Get(), STDIN_FILENO)
        : posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdinSet != 0 || posix_spawn_file_actions_adddup2(fa, outWrite.Get(), STDOUT_FILENO) != 0
        || posix_spawn_file_actions_adddup2(fa, errWrite.Get(), STDERR_FILENO) != 0)
        return {};
#ifdef __APPLE__
    // POSIX_SPAWN_CLOEXEC_DEFAULT (below) closes every descriptor not named above.
    constexpr short kCloseOthers = POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    constexpr short kCloseOthers = 0;
    if (posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1) != 0)
        return {};
#endif

    // The child starts with no signal blocked and SIGPIPE at its default, whatever this
    // thread has blocked or the client has ignored.
    sigset_t noSignals, sigpipe;
    sigemptyset(&noSignals);
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    posix_spawnattr_t *attr = attributes.Get();
    // A process group of its own: killing the group ends whatever the child started.
    if (posix_spawnattr_setflags(attr,
            POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP | kCloseOthers)
            != 0
        || posix_spawnattr_setpgroup(attr, 0) != 0
        || posix_spawnattr_setsigmask(attr, &noSignals) != 0
        || posix_spawnattr_setsigdefault(attr, &sigpipe) != 0)
        return {};

    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    ChildEndsWithClient endsWithClient;
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), fa, attr, argv.data(), environ) != 0)
        return {};
    endsWithClient.Started(pid);
    Child child(pid);
    inRead.Close();
    outWrite.Close();
    errWrite.Close();

    const std::string_view input = options.input ? std::string_view(*options.input) : "";
    std::size_t written = 0;
    if (input.empty())
        inWrite.Close();
    std::optional<SigpipeBlock> sigpipeBlock;
    if (inWrite.IsOpen())
        sigpipeBlock.emplace();

    const std::size_t cap = options.maxOutput.value_or(SIZE_MAX);
    WaitHook hook(options.whileWaiting);
    std::string output;
    while (outRead.IsOpen() || errRead.IsOpen() || inWrite.IsOpen()) {
        int timeout = -1;
        if (end && Clock::now() >= *end) {
            child.KillAndReap();
            return {};
        }
        if (const auto wake = Earliest(end, hook.Due())) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        // Closed ends stay in the table as -1, which poll passes over.
        std::array<pollfd, 3> watched { {
            { outRead.Get(), POLLIN, 0 },
            { errRead.Get(), POLLIN, 0 },
            { inWrite.Get(), POLLOUT, 0 },
        } };
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            child.KillAndReap();
            return {};
        }
        if (ready > 0) {
            if (watched[0].revents != 0) {
                const Read read = ReadInto(outRead.Get(), output, cap);
                if (read == Read::PastCap) {
                    child.KillAndReap();
                    return output;
                }
                if (read == Read::Ended)
                    outRead.Close();
            }
            if (watched[1].revents != 0 && !Discard(errRead.Get()))
                errRead.Close();
            if (watched[2].revents != 0 && !WriteFrom(inWrite.Get(), input, written))
                inWrite.Close();
            // Qt runs on this thread in the hook: SIGPIPE is blocked only while input is sent.
            if (!inWrite.IsOpen())
                sigpipeBlock.reset();
        }
        hook.RunIfDue();
    }
    sigpipeBlock.reset();

    if (!child.WaitForExit(end, hook)) {
        child.KillAndReap();
        return {};
    }
    return output;
}

} // namespace quorell
