#include "systools/guard.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

namespace quorell {
namespace {

volatile std::sig_atomic_t runningGroup = 0;
bool guardEnabled = false;
int guardSocket = -1; // the client's end of the guard's socket pair

#ifdef MSG_NOSIGNAL
constexpr int kNoSigpipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigpipe = 0; // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

// The guard: reads the running group's id, one line per change (0: none), until the client's
// end of the socket closes, then kills the last group it was told of. A shell started with
// posix_spawn costs the client a fraction of a fork of itself: no page tables copied, and no
// copy-on-write faults for the rest of its start. It leads a group of its own, so that the
// signals a terminal sends to the client's group leave it alone.
constexpr char kGuardScript[] = "group=0\n"
                                "while read -r told; do group=$told; done\n"
                                "[ \"$group\" -gt 0 ] && kill -KILL \"-$group\"\n"
                                "exit 0\n";

// Tells the guard which group runs (0: none). A guard that is gone is not replaced; sending
// to it fails quietly and never raises SIGPIPE. Async-signal-safe.
void TellGuard(pid_t group)
{
    if (guardSocket < 0)
        return;
    const int savedErrno = errno;
    // Decimal digits by hand: nothing here may allocate or lock.
    char line[16];
    char *end = line + sizeof line;
    char *at = end;
    *--at = '\n';
    unsigned long value = group > 0 ? static_cast<unsigned long>(group) : 0;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const auto size = static_cast<std::size_t>(end - at);
    while (::send(guardSocket, at, size, kNoSigpipe) < 0 && errno == EINTR) { }
    errno = savedErrno;
}

extern "C" void EndChildThenClient(int signal)
{
    EndRunningChild();
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal); // delivered, with its default action, once this handler returns
}

} // namespace

bool StartChildGuard()
{
    if (guardSocket >= 0)
        return true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return false;
    // The client's end is never inherited: a child holding it would keep the guard from
    // seeing the client's end.
    const int ours = ends[0], theirs = ends[1];
    const auto fail = [&] {
        ::close(ours);
        ::close(theirs);
        return false;
    };
    if (::fcntl(ours, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(theirs, F_SETFD, FD_CLOEXEC) != 0)
        return fail();
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(ours, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return fail();
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail();
    }
    // The socket is its standard input; its output goes nowhere, so that whoever reads the
    // client's output sees its end when the client ends.
    sigset_t none, ending;
    sigemptyset(&none);
    sigemptyset(&ending);
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE })
        sigaddset(&ending, signal);
    int error = posix_spawn_file_actions_adddup2(&actions, theirs, STDIN_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (error == 0)
        error = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0)
        error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&attributes, &ending);
#ifndef __APPLE__
    if (error == 0)
        error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // sh -c SCRIPT NAME: NAME is the script's $0, and how the guard shows in ps.
    char shell[] = "sh", option[] = "-c", name[] = "quorell-guard";
    char script[sizeof kGuardScript];
    std::memcpy(script, kGuardScript, sizeof kGuardScript);
    char *arguments[] = { shell, option, script, name, nullptr };
    pid_t pid = 0;
    if (error == 0)
        error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(theirs);
    if (error != 0) {
        ::close(ours);
        return false;
    }
    guardSocket = ours;
    return true;
}

void EnableChildGuard()
{
    guardEnabled = true;
}

void EndRunningChild()
{
    const pid_t group = runningGroup;
    if (group > 0)
        ::kill(-group, SIGKILL);
}

RunningChild::RunningChild()
{
    if (guardEnabled)
        StartChildGuard();
    struct sigaction ending { };
    ending.sa_handler = EndChildThenClient;
    sigemptyset(&ending.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        // Signals the client ignores or handles itself are left alone.
        installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0
            && !(previous_[i].sa_flags & SA_SIGINFO) && previous_[i].sa_handler == SIG_DFL
            && ::sigaction(kSignals[i], &ending, nullptr) == 0;
    }
}

RunningChild::~RunningChild()
{
    Ended();
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (installed_[i])
            ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
}

void RunningChild::Started(pid_t group)
{
    runningGroup = group;
    TellGuard(group);
}

void RunningChild::Ended()
{
    if (runningGroup == 0)
        return;
    runningGroup = 0;
    TellGuard(0);
}

} // namespace quorell
