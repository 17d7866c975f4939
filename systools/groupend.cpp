#include "systools/groupend.h"

#include "systools/pidfd.h"

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/sysctl.h>
#else
#include <fcntl.h>
#endif

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef __APPLE__

// The decimal digits of value at the end of buffer; where they begin.
char *Digits(std::uint64_t value, char *end)
{
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// The decimal number at text, and where it ends; false when there is none.
bool ReadNumber(const char *&text, const char *end, std::uint64_t &value)
{
    const char *start = text;
    value = 0;
    while (text < end && *text >= '0' && *text <= '9')
        value = value * 10 + static_cast<std::uint64_t>(*text++ - '0');
    return text != start;
}

#endif

} // namespace

#ifdef __APPLE__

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
    state.parent = info.kp_eproc.e_ppid;
    state.group = info.kp_eproc.e_pgid;
    state.session = ::getsid(pid);
    state.stopped = info.kp_proc.p_stat == SSTOP;
    state.ended = info.kp_proc.p_stat == SZOMB;
    return state;
}

#else

std::optional<ProcessState> ReadProcessState(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    // "/proc/<pid>/stat", built without the heap.
    char path[32] = "/proc/";
    char digits[24];
    char *from = Digits(static_cast<std::uint64_t>(pid), digits + sizeof digits);
    char *at = path + 6;
    while (from < digits + sizeof digits)
        *at++ = *from++;
    const char tail[] = "/stat";
    for (const char c : tail)
        *at++ = c;

    int fd;
    while ((fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) { }
    if (fd < 0)
        return std::nullopt;
    char text[1024];
    ssize_t got;
    while ((got = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) { }
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    const char *end = text + got;
    // "pid (name) state ppid pgrp session ...": the name may hold anything, so the last ')'
    // ends it.
    const char *nameEnd = nullptr;
    for (const char *c = text; c < end; ++c)
        if (*c == ')')
            nameEnd = c;
    if (nameEnd == nullptr || end - nameEnd < 4)
        return std::nullopt;
    ProcessState state;
    const char code = nameEnd[2];
    state.stopped = code == 'T' || code == 't';
    state.ended = code == 'Z' || code == 'X' || code == 'x';
    // Fields from the 4th: the parent, the group, the session; the start time is the 22nd.
    const char *field = nameEnd + 4;
    std::uint64_t values[19] = {};
    for (std::uint64_t &value : values) {
        if (field < end && *field == '-') // a field of no interest here may be negative
            ++field;
        if (!ReadNumber(field, end, value) || field >= end || *field != ' ')
            return std::nullopt;
        ++field;
    }
    state.parent = static_cast<pid_t>(values[0]);
    state.group = static_cast<pid_t>(values[1]);
    state.session = static_cast<pid_t>(values[2]);
    state.startTime = values[18];
    return state;
}

#endif

GroupEnd EndChildGroup(
    const ChildHandle &child, GroupSignal how, std::chrono::milliseconds stopBound)
{
    if (child.pid <= 0)
        return GroupEnd::NotProvable;

    if (child.pidfd >= 0) {
        if (how == GroupSignal::Best) {
            const bool groupKilled = SignalThrough(child.pidfd, SIGKILL, true) == 0;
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

    // No pidfd: the child is known by its start time. It is stopped by number and checked again
    // once it has stopped; a process that took the number meanwhile is let go on.
    const auto same = [&child](const std::optional<ProcessState> &state) {
        return state && state->startTime == child.startTime && !state->ended;
    };
    if (child.startTime == 0 || !same(ReadProcessState(child.pid)))
        return GroupEnd::NotProvable;
    if (::kill(child.pid, SIGSTOP) != 0)
        return GroupEnd::NotProvable;
    const Clock::time_point deadline = Clock::now() + stopBound;
    for (;;) {
        const std::optional<ProcessState> state = ReadProcessState(child.pid);
        if (!same(state)) {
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

} // namespace quorell
