#include "systools/session.h"

#include "base/platform.h"
#include "systools/pidfd.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#if QUORELL_LINUX_EXTRAS
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace quorell {

#if QUORELL_LINUX_EXTRAS

namespace {

using Clock = std::chrono::steady_clock;

bool subreaper = false;

// Calls visit with every process id under /proc, without the heap; stops early when visit
// returns false.
template <typename Visit> void EachProcess(Visit &&visit)
{
    int directory;
    while (
        (directory = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && errno == EINTR) { }
    if (directory < 0)
        return;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, entries, sizeof entries);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length;
            __builtin_memcpy(&length, entries + at + 16, sizeof length);
            const char *name = entries + at + 19;
            at += length;
            pid_t pid = 0;
            for (; *name >= '0' && *name <= '9'; ++name)
                pid = pid * 10 + (*name - '0');
            if (*name == '\0' && pid > 0 && !visit(pid)) {
                ::close(directory);
                return;
            }
        }
    }
    ::close(directory);
}

// This process's children in the session, and those elsewhere that have ended (adopted, as
// the browser a link opened: no one else reaps them). From /proc/<pid>/task/<tid>/children
// where the kernel keeps them, else from every process's parent.
struct Children {
    std::vector<pid_t> inSession;
    std::vector<pid_t> endedElsewhere;
};

Children ChildrenOf(pid_t session)
{
    Children found;
    const pid_t self = ::getpid();
    const auto take = [&](pid_t pid) {
        const std::optional<ProcessState> state = ReadProcessState(pid);
        if (state && state->parent == self && state->session == session)
            found.inSession.push_back(pid);
        else if (state && state->parent == self && state->ended)
            found.endedElsewhere.push_back(pid);
    };
    const std::string tasks = "/proc/" + std::to_string(self) + "/task";
    bool listed = false;
    if (DIR *directory = ::opendir(tasks.c_str())) {
        while (const dirent *entry = ::readdir(directory)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            const UniqueFd file(
                OpenRetrying(tasks + "/" + entry->d_name + "/children", O_RDONLY | O_CLOEXEC));
            if (!file.IsOpen())
                break; // a kernel without the children files
            listed = true;
            std::string text;
            char buffer[4096];
            ssize_t got;
            while ((got = ReadRetrying(file.Get(), buffer, sizeof buffer)) > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            pid_t pid = 0;
            for (const char c : text) {
                if (c >= '0' && c <= '9') {
                    pid = pid * 10 + (c - '0');
                } else if (pid > 0) {
                    take(pid);
                    pid = 0;
                }
            }
            if (pid > 0)
                take(pid);
        }
        ::closedir(directory);
    }
    if (!listed) {
        found = {};
        EachProcess([&](pid_t pid) {
            take(pid);
            return true;
        });
    }
    return found;
}

// A member of the session found by EndSession: its pidfd, and when it started.
struct Member {
    int pidfd;
    std::uint64_t startTime;
};

} // namespace

bool SetSubreaper(bool on)
{
    const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0) == 0;
    subreaper = on && done;
    return done;
}

bool IsSubreaper()
{
    return subreaper;
}

bool EndAdopted(pid_t session, std::chrono::milliseconds bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
            return true; // no child at all
        const Children children = ChildrenOf(session);
        for (const pid_t pid : children.endedElsewhere)
            ::waitpid(pid, nullptr, WNOHANG);
        const std::vector<pid_t> &adopted = children.inSession;
        if (adopted.empty())
            return true;
        // Children of this process, not yet reaped: their numbers are their own.
        for (const pid_t pid : adopted)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : adopted) {
            for (;;) {
                const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
                if (done == pid || (done < 0 && errno != EINTR))
                    break;
                if (Clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
}

int EndSession(const ChildHandle &child, std::uint64_t endedBefore, int passes)
{
    if (child.pid <= 0 || child.pidfd < 0)
        return 0;
    constexpr int kMostAPass = 256;
    const pid_t self = ::getpid();
    int killed = 0;
    for (int pass = 0; pass < passes; ++pass) {
        Member members[kMostAPass];
        int count = 0;
        EachProcess([&](pid_t pid) {
            if (pid == self) // the client ending, when it runs this itself
                return true;
            const std::optional<ProcessState> before = ReadProcessState(pid);
            if (!before || before->session != child.pid)
                return true;
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0)
                return true;
            // Read again once the pidfd holds the process: what is read now is its own.
            const std::optional<ProcessState> after = ReadProcessState(pid);
            if (!after || after->session != child.pid || after->ended || HasEnded(pidfd)) {
                ::close(pidfd);
                return true;
            }
            members[count++] = { pidfd, after->startTime };
            return count < kMostAPass;
        });
        // The session is the child's while the child is not reaped; or while a member that
        // started when the child had not ended lives on, holding its number.
        bool proven = NotReaped(child.pidfd);
        for (int i = 0; i < count && !proven; ++i)
            proven = endedBefore != 0 && members[i].startTime < endedBefore
                && !HasEnded(members[i].pidfd);
        for (int i = 0; i < count; ++i) {
            if (proven && SignalThrough(members[i].pidfd, SIGKILL) == 0)
                ++killed;
            ::close(members[i].pidfd);
        }
        if (count == 0 || !proven)
            break;
    }
    return killed;
}

std::uint64_t StartTimeNow()
{
    timespec now {};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(ticks)
        + static_cast<std::uint64_t>(now.tv_nsec)
        / (1000000000ULL / static_cast<std::uint64_t>(ticks));
}

#else

bool SetSubreaper(bool)
{
    return false;
}

bool IsSubreaper()
{
    return false;
}

bool EndAdopted(pid_t, std::chrono::milliseconds)
{
    return true;
}

int EndSession(const ChildHandle &, std::uint64_t, int)
{
    return 0;
}

std::uint64_t StartTimeNow()
{
    return 0;
}

#endif

} // namespace quorell
