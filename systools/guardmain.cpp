// quorell-guard: a program of the client's own (systools/guard.h), in one of two roles.
//
//   quorell-guard
//     The first process of the user namespace in which an ordinary user's runs make their PID
//     namespaces: it waits for its standard input to end while the client writes the
//     namespace's id maps. A program of its own only because a process must have run one
//     before its maps may be written.
//
//   quorell-guard PATH NAME ARGUMENT...
//     Where no PID namespace can be made, the first process of a run, leading a session and a
//     process group of its own: it starts the program at PATH (argv[0] NAME) in its group, tells
//     on descriptor 4 how it ended, and kills the group, itself included, once the program has
//     ended or the client has, however the client ended: its end of descriptor 3, a pipe only
//     the client writes to, ends then. Its own group is provably its own while it lives. It
//     uses nothing found through PATH.

#include "base/platform.h"
#include "systools/guard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if QUORELL_LINUX_EXTRAS
#include <sys/prctl.h>
#endif

extern char **environ;

namespace {

// Written to when a child changes state, so that poll sees it.
int wake[2] = { -1, -1 };

extern "C" void ChildChanged(int)
{
    const int saved = errno;
    (void)!::write(wake[1], "", 1);
    errno = saved;
}

void Tell(quorell::GuardReport::Kind kind, int value)
{
    const quorell::GuardReport report { kind, value };
    (void)!::write(quorell::kGuardReportFd, &report, sizeof report);
}

[[noreturn]] void EndTheGroup()
{
    ::kill(0, SIGKILL);
    ::_exit(1);
}

bool CloseOnExec(int fd, bool nonBlocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0
        && (!nonBlocking || (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        char byte;
        ssize_t got;
        while ((got = ::read(STDIN_FILENO, &byte, 1)) > 0 || (got < 0 && errno == EINTR)) { }
        return 0;
    }
#if QUORELL_LINUX_EXTRAS
    // A guard stopped when the client ends is continued, and acts.
    ::prctl(PR_SET_PDEATHSIG, SIGCONT);
#endif
    // A report to a client that has gone must not end the guard before it has ended the group.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction changed { };
    changed.sa_handler = ChildChanged;
    changed.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigemptyset(&changed.sa_mask);
    if (!CloseOnExec(quorell::kGuardLifeFd, false) || !CloseOnExec(quorell::kGuardReportFd, false)
        || ::pipe(wake) != 0 || !CloseOnExec(wake[0], true) || !CloseOnExec(wake[1], true)
        || ::sigaction(SIGCHLD, &changed, nullptr) != 0) {
        Tell(quorell::GuardReport::NotStarted, errno);
        return 1;
    }

    // The program starts with no signal blocked, and with the guard's own handlers at their
    // defaults: every other disposition is the client's.
    posix_spawnattr_t attributes;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    pid_t program = -1;
    int error = posix_spawnattr_init(&attributes);
    if (error == 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        error = posix_spawn(&program, argv[1], nullptr, &attributes, argv + 2, environ);
        posix_spawnattr_destroy(&attributes);
    }
    if (error != 0) {
        Tell(quorell::GuardReport::NotStarted, error);
        return 0;
    }
    // The program holds its streams: the client sees them end with it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        ::close(fd);

    for (;;) {
        pollfd watched[2] = { { quorell::kGuardLifeFd, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            EndTheGroup();
        if (watched[1].revents != 0) {
            char drained[64];
            while (::read(wake[0], drained, sizeof drained) > 0) { }
            int status = 0;
            if (::waitpid(program, &status, WNOHANG) == program) {
                Tell(quorell::GuardReport::Ended, status);
                EndTheGroup();
            }
        }
        // Nothing is ever written there: the client has ended.
        if (watched[0].revents != 0)
            EndTheGroup();
    }
}
