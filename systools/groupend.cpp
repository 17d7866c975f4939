#include "systools/groupend.h"

#include "base/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#else
#include <sys/sysctl.h>
#endif

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

} // namespace

#ifdef __linux__

namespace {

int SignalThrough(int pidfd, int signal, unsigned flags = 0)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// A pidfd polls readable once its process has ended: until then the process holds its number.
bool HasEnded(int pidfd)
{
    pollfd watched { pidfd, POLLIN, 0 };
    int ready;
    while ((ready = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) { }
    return ready != 0;
}

} // namespace

std::optional<ProcessState> ReadProcessState(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd file(OpenRetrying(path, O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen())
        return std::nullopt;
    char text[1024];
    const ssize_t got = ReadRetrying(file.Get(), text, sizeof text - 1);
    if (got <= 0)
        return std::nullopt;
    const std::string stat(text, static_cast<std::size_t>(got));
    // "pid (name) state ppid ...": the name may hold anything, so the last ')' ends it.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size())
        return std::nullopt;
    ProcessState state;
    const char code = stat[nameEnd + 2];
    state.stopped = code == 'T' || code == 't';
    state.ended = code == 'Z' || code == 'X' || code == 'x';
    // The state is the 3rd field, the start time (in clock ticks) the 22nd.
    std::size_t at = nameEnd + 2;
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos)
            return std::nullopt;
        ++at;
    }
    char *end = nullptr;
    state.startTime = std::strtoull(stat.c_str() + at, &end, 10);
    if (end == stat.c_str() + at)
        return std::nullopt;
    return state;
}

GroupEnd EndChildGroup(
    const ChildHandle &child, GroupSignal how, std::chrono::milliseconds stopBound)
{
    if (child.pid <= 0 || child.pidfd < 0)
        return GroupEnd::NotProvable;

    if (how == GroupSignal::Best) {
        const bool groupKilled = SignalThrough(child.pidfd, SIGKILL, kPidfdSignalGroup) == 0;
        if (groupKilled || errno != EINVAL) {
            // The leader too, in case it left its group.
            const bool leaderKilled
                = !HasEnded(child.pidfd) && SignalThrough(child.pidfd, SIGKILL) == 0;
            return groupKilled || leaderKilled ? GroupEnd::Killed : GroupEnd::NotProvable;
        }
    }

    if (HasEnded(child.pidfd) || SignalThrough(child.pidfd, SIGSTOP) != 0)
        return GroupEnd::NotProvable;
    const Clock::time_point deadline = Clock::now() + stopBound;
    for (;;) {
        const std::optional<ProcessState> state = ReadProcessState(child.pid);
        // Looked at after the reading: a child that had not ended still held its number, so
        // what was read was the child's.
        if (HasEnded(child.pidfd))
            return GroupEnd::NotProvable;
        if (state && state->stopped)
            break;
        if (Clock::now() >= deadline) {
            SignalThrough(child.pidfd, SIGKILL);
            return GroupEnd::LeaderOnly;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopped, and not ended: the number is still the child's, and its group's.
    ::kill(-child.pid, SIGKILL);
    SignalThrough(child.pidfd, SIGKILL);
    return GroupEnd::Killed;
}

#else

// macOS (kept correct on paper only): no pidfd, so the child is known by its start time, to
// the microsecond; the leader is stopped by number and checked again once it has stopped.
std::optional<ProcessState> ReadProcessState(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    int name[] = { CTL_KERN, KERN_PROC, KERN_PROC_PID, pid };
    struct kinfo_proc info { };
    std::size_t size = sizeof info;
    if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0)
        return std::nullopt;
    ProcessState state;
    const timeval started = info.kp_proc.p_starttime;
    state.startTime = static_cast<std::uint64_t>(started.tv_sec) * 1000000U
        + static_cast<std::uint64_t>(started.tv_usec);
    state.stopped = info.kp_proc.p_stat == SSTOP;
    state.ended = info.kp_proc.p_stat == SZOMB;
    return state;
}

GroupEnd EndChildGroup(const ChildHandle &child, GroupSignal, std::chrono::milliseconds stopBound)
{
    const auto same = [&child](const std::optional<ProcessState> &state) {
        return state && state->startTime == child.startTime && !state->ended;
    };
    if (child.pid <= 0 || child.startTime == 0 || !same(ReadProcessState(child.pid)))
        return GroupEnd::NotProvable;
    if (::kill(child.pid, SIGSTOP) != 0)
        return GroupEnd::NotProvable;
    const Clock::time_point deadline = Clock::now() + stopBound;
    for (;;) {
        const std::optional<ProcessState> state = ReadProcessState(child.pid);
        if (!same(state)) {
            // Another process took the number between the check and the stop: let it go on.
            if (state)
                ::kill(child.pid, SIGCONT);
            return GroupEnd::NotProvable;
        }
        if (state->stopped)
            break;
        if (Clock::now() >= deadline) {
            ::kill(child.pid, SIGKILL);
            return GroupEnd::LeaderOnly;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    return GroupEnd::Killed;
}

#endif

} // namespace quorell
