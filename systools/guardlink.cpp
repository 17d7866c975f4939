/*
 * Carries child records from the client to the guard over a local socket pair, as fixed-size
 * messages with the child's pidfd attached as ancillary data when there is one. MakeGuardLink
 * creates the pair, TellGuard sends on one end without waiting, and HearFromClient blocks on the
 * other until a whole message, the end of the stream or an error comes. Nothing is kept between
 * calls beyond what the socket holds.
 */
#include "systools/guardlink.h"

#include "base/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorell {
namespace {

// Sent as raw bytes, so both programs must be built with the same layout: two 8-byte fields, 16
// bytes in all. The pidfd is not a field, since a descriptor's number means nothing in another
// process.
struct Message {
    std::int64_t pid;
    std::uint64_t startTime;
};

#if QUORELL_LINUX_EXTRAS
// Message boundaries, and the end of the stream once the client's end is closed.
constexpr int kLinkType = SOCK_SEQPACKET;
constexpr int kCloseOnExec = MSG_CMSG_CLOEXEC;
#else
// A stream of fixed-size messages (macOS has no SEQPACKET for local sockets).
constexpr int kLinkType = SOCK_STREAM;
constexpr int kCloseOnExec = 0;
#endif
// A guard that has gone must not end the client with SIGPIPE: where sends cannot say so
// themselves, the socket is told instead (SO_NOSIGPIPE).
#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

bool SetCloseOnExecAndNonBlocking(int fd, bool nonBlocking)
{
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return !nonBlocking || (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

} // namespace

SpawnFailure MakeGuardLink(UniqueFd &clientEnd, UniqueFd &guardEnd)
{
    int ends[2];
    if (::socketpair(AF_UNIX, kLinkType, 0, ends) != 0)
        return { "socketpair", errno };
    // Both ends get their owners before anything else can fail, so an fcntl error below leaks
    // neither.
    clientEnd.Reset(ends[0]);
    guardEnd.Reset(ends[1]);
    if (!SetCloseOnExecAndNonBlocking(ends[0], true)
        || !SetCloseOnExecAndNonBlocking(ends[1], false))
        return { "fcntl", errno };
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(ends[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return {};
}

bool TellGuard(int clientEnd, const ChildHandle &child)
{
    Message message { child.pid, child.startTime };
    iovec part { &message, sizeof message };
    msghdr header {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    // Without a pidfd the control fields stay null and the message carries only the number and
    // start time.
    if (child.pidfd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &child.pidfd, sizeof(int));
    }
    // Only an interrupted send is retried; a full socket buffer fails at once with EAGAIN, and the
    // caller gets false.
    ssize_t sent;
    while ((sent = ::sendmsg(clientEnd, &header, MSG_DONTWAIT | kNoSignal)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof message);
}

Heard HearFromClient(int guardEnd, ChildHandle &child, UniqueFd &pidfd)
{
    for (;;) {
        Message message {};
        iovec part { &message, sizeof message };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // On a stream socket MSG_WAITALL holds out for all 16 bytes, so one message is not
        // normally read in pieces.
        const ssize_t got = ::recvmsg(guardEnd, &header, MSG_WAITALL | kCloseOnExec);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Heard::Failed;
        if (got == 0)
            return Heard::End;
        // Whatever descriptors came are taken, so that none is left open by mistake.
        UniqueFd received;
        for (cmsghdr *each = CMSG_FIRSTHDR(&header); each != nullptr;
             each = CMSG_NXTHDR(&header, each)) {
            if (each->cmsg_level != SOL_SOCKET || each->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len includes the header: with 4-byte ints, one descriptor leaves 4 / 4 = 1.
            const std::size_t count = (each->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(each) + i * sizeof(int), sizeof fd);
                if (!received.IsOpen())
                    received.Reset(fd);
                else
                    ::close(fd);
            }
        }
        if (got != static_cast<ssize_t>(sizeof message) || (header.msg_flags & MSG_CTRUNC) != 0)
            continue; // not a message of the client's: ignored
        // The child borrows the descriptor's number, read before the move hands ownership to
        // pidfd.
        child = { static_cast<pid_t>(message.pid), received.Get(), message.startTime };
        pidfd = std::move(received);
        return Heard::Child;
    }
}

} // namespace quorell
