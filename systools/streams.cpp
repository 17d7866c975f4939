#include "systools/streams.h"

#include "systools/guard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace quorell {
namespace {

// Bytes asked for per read or write; a pipe rarely holds more at once.
constexpr std::size_t kChunk = 64 * 1024;

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

SpawnFailure Pipes::Open(bool withInput, bool forTheGuard)
{
    if (withInput) {
        if (const SpawnFailure failed = MakePipe(inRead, inWrite, ParentEnd::Writes))
            return failed;
    }
    if (const SpawnFailure failed = MakePipe(outRead, outWrite, ParentEnd::Reads))
        return failed;
    if (const SpawnFailure failed = MakePipe(errRead, errWrite, ParentEnd::Reads))
        return failed;
    if (!forTheGuard)
        return {};
    if (const SpawnFailure failed
        = MakePipe(lifeRead, lifeWrite, ParentEnd::Writes, kGuardReportFd + 1))
        return failed;
    return MakePipe(reportRead, reportWrite, ParentEnd::Reads, kGuardReportFd + 1);
}

void Pipes::CloseChildEnds()
{
    inRead.Close();
    outWrite.Close();
    errWrite.Close();
    lifeRead.Close();
    reportWrite.Close();
}

SigpipeBlock::SigpipeBlock()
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

SigpipeBlock::~SigpipeBlock()
{
    // sigwait takes the pending SIGPIPE without blocking, as it is known to be pending (and
    // sigtimedwait does not exist on macOS).
    sigset_t pending;
    sigemptyset(&pending);
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&sigpipe_, &taken);
    }
    if (!wasBlocked_)
        pthread_sigmask(SIG_UNBLOCK, &sigpipe_, nullptr);
}

Streams::Streams(Pipes &pipes, std::string_view input, std::size_t outputCap, std::size_t keepError)
    : pipes_(pipes)
    , input_(input)
    , cap_(outputCap)
    , keepError_(keepError)
{
    if (input_.empty())
        pipes_.inWrite.Close();
    if (pipes_.inWrite.IsOpen())
        sigpipeBlock_.emplace();
}

bool Streams::Exchange(int timeoutMs, int exitFd)
{
    // Closed ends stay in the table as -1, which poll passes over.
    std::array<pollfd, 4> watched { {
        { pipes_.outRead.Get(), POLLIN, 0 },
        { pipes_.errRead.Get(), POLLIN, 0 },
        { pipes_.inWrite.Get(), POLLOUT, 0 },
        { exitFd, POLLIN, 0 },
    } };
    const int ready = ::poll(watched.data(), watched.size(), timeoutMs);
    if (ready < 0)
        return errno == EINTR;
    if (ready > 0) {
        if (watched[0].revents != 0)
            ReadOutput();
        if (watched[1].revents != 0)
            ReadError();
        if (watched[2].revents != 0)
            WriteInput();
    }
    return true;
}

void Streams::Drain()
{
    std::size_t budget = 4 * 1024 * 1024;
    while (pipes_.outRead.IsOpen() && !pastCap && budget >= kChunk && ReadOutput() == Got::Data)
        budget -= kChunk;
    budget = 4 * 1024 * 1024;
    while (pipes_.errRead.IsOpen() && budget >= kChunk && ReadError() == Got::Data)
        budget -= kChunk;
}

bool Streams::AnyOpen() const
{
    return pipes_.outRead.IsOpen() || pipes_.errRead.IsOpen() || pipes_.inWrite.IsOpen();
}

Streams::Got Streams::Outcome(ssize_t got, int error)
{
    if (got > 0)
        return Got::Data;
    return got < 0 && WouldBlock(error) ? Got::Nothing : Got::Ended;
}

// Reads onto the end of output, straight into the string, up to the cap; at the cap, one byte
// more is read aside to tell whether the child writes past it.
Streams::Got Streams::ReadOutput()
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
        // Growing by a fixed step leaves the string's own doubling to size the buffer; only the
        // step is initialised, so unused capacity is never touched.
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

Streams::Got Streams::ReadError()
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

// Writes the next part of the input; the pipe is closed once everything is written or the
// child has closed its end (EPIPE).
void Streams::WriteInput()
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
        // Qt runs on this thread in the wait hook: SIGPIPE is blocked only while input is sent.
        sigpipeBlock_.reset();
    }
}

} // namespace quorell
