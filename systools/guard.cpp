#include "systools/guard.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace quorell {
namespace {

volatile std::sig_atomic_t runningGroup = 0;
int guardSocket = -1; // the client's end of the guard's socket pair

#ifdef MSG_NOSIGNAL
constexpr int kNoSigpipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigpipe = 0; // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

// Tells the guard which group runs (0: none). A guard that is gone is not replaced; sending
// to it fails quietly and never raises SIGPIPE.
void TellGuard(pid_t group)
{
    if (guardSocket < 0)
        return;
    const int savedErrno = errno;
    const std::int32_t message = group;
    while (::send(guardSocket, &message, sizeof message, kNoSigpipe) < 0 && errno == EINTR) { }
    errno = savedErrno;
}

void CloseAbove(int lowest)
{
#if defined(__linux__)
    ::closefrom(lowest);
#else
    for (int fd = lowest, end = ::getdtablesize(); fd < end; ++fd)
        ::close(fd);
#endif
}

// The guard process: a copy of the client made before it started any thread, so async-signal-
// safe calls only, and nothing of the client's that it holds open.
[[noreturn]] void GuardMain(int socket)
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The signals a terminal or a session sends to the client's group are for the client; the
    // guard ends when the client has.
    for (const int signal :
        { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU })
        ::sigaction(signal, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The standard streams go to the null device, so that whoever reads the client's output
    // sees its end when the client ends; the socket becomes descriptor 3 and nothing else
    // stays open.
    const int kept = ::fcntl(socket, F_DUPFD, 3);
    const int null = ::open("/dev/null", O_RDWR);
    for (int stream = 0; stream <= 2; ++stream) {
        if (null >= 0 && null != stream)
            ::dup2(null, stream);
    }
    if (kept < 0 || (kept != 3 && ::dup2(kept, 3) != 3))
        ::_exit(0);
    CloseAbove(4);
#ifdef __linux__
    ::prctl(PR_SET_NAME, "quorell-guard");
#endif

    std::int32_t group = 0;
    for (;;) {
        std::int32_t message = 0;
        const ssize_t got = ::recv(3, &message, sizeof message, MSG_WAITALL);
        if (got == static_cast<ssize_t>(sizeof message))
            group = message;
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break; // end of file: the client is gone
    }
    if (group > 0)
        ::kill(-group, SIGKILL);
    ::_exit(0);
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
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(ends[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        GuardMain(ends[1]);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    guardSocket = ends[0];
    return true;
}

void EndRunningChild()
{
    const pid_t group = runningGroup;
    if (group > 0)
        ::kill(-group, SIGKILL);
}

RunningChild::RunningChild()
{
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
