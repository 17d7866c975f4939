#include "systools/guard.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

extern char **environ;

namespace quorell {
namespace {

volatile std::sig_atomic_t runningGroup = 0;
bool guardEnabled = false;
// The client's end of the pipe whose end of file tells the guard the client has ended.
int guardLifeline = -1;
// The file the guard reads the running group from, once the client has ended.
int guardNote = -1;

// The guard waits, without waking, for the end of file of a pipe nothing is ever written to:
// the client's end closes when the client ends, however it ends. It then reads the running
// group from a file the client rewrites in place as children start and end (no message, so
// no wake-up of the guard per run), and kills that group. A shell started with posix_spawn
// costs the client a fraction of a fork of itself: no page tables copied, and no
// copy-on-write faults for the rest of its start. It leads a group of its own, so that the
// signals a terminal sends to the client's group leave it alone.
constexpr char kGuardScript[] = "cat >/dev/null\n"
                                "read -r group <&3\n"
                                "[ \"${group:-0}\" -gt 0 ] && kill -KILL \"-$group\"\n"
                                "exit 0\n";

// Writes the running group (0: none) over the guard's note, as one fixed-width line, so that
// a shorter number never leaves digits of a longer one behind. Async-signal-safe.
void TellGuard(pid_t group)
{
    if (guardNote < 0)
        return;
    const int savedErrno = errno;
    char line[12];
    std::memset(line, ' ', sizeof line);
    line[sizeof line - 1] = '\n';
    unsigned long value = group > 0 ? static_cast<unsigned long>(group) : 0;
    std::size_t at = sizeof line - 1;
    do {
        line[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    while (::pwrite(guardNote, line, sizeof line, 0) < 0 && errno == EINTR) { }
    errno = savedErrno;
}

// An unnamed file for the note: nothing is left behind, whoever ends first.
int MakeNote()
{
#ifdef __linux__
    return ::memfd_create("quorell-guard", MFD_CLOEXEC);
#else
    char path[] = "/tmp/quorell-guard.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
        ::unlink(path);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
#endif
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
    if (guardLifeline >= 0)
        return true;
    int ends[2];
    if (::pipe(ends) != 0)
        return false;
    const int ours = ends[1], theirs = ends[0];
    const int note = MakeNote();
    const auto fail = [&] {
        ::close(ours);
        ::close(theirs);
        if (note >= 0)
            ::close(note);
        return false;
    };
    // The client's end is never inherited: a child holding it would keep the guard from
    // seeing the client's end.
    if (note < 0 || ::fcntl(ours, F_SETFD, FD_CLOEXEC) != 0
        || ::fcntl(theirs, F_SETFD, FD_CLOEXEC) != 0)
        return fail();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return fail();
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail();
    }
    // The pipe is its standard input and the note its descriptor 3; its output goes nowhere,
    // so that whoever reads the client's output sees its end when the client ends.
    sigset_t none, ending;
    sigemptyset(&none);
    sigemptyset(&ending);
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE })
        sigaddset(&ending, signal);
    int error = posix_spawn_file_actions_adddup2(&actions, theirs, STDIN_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions, note, 3);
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
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 4);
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
        ::close(note);
        return false;
    }
    guardLifeline = ours;
    guardNote = note;
    TellGuard(runningGroup);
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
    // The handlers end the running group, if any, then the client as the signal's default
    // action would; with no group running they change nothing, so they stay once set. Signals
    // the client ignores or handles itself are left alone.
    struct sigaction ending { };
    ending.sa_handler = EndChildThenClient;
    sigemptyset(&ending.sa_mask);
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM }) {
        struct sigaction current { };
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL)
            ::sigaction(signal, &ending, nullptr);
    }
}

RunningChild::~RunningChild()
{
    Ended();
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
