#pragma once

#include "base/files.h"
#include "systools/spawn.h"

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A child's standard streams as the client holds them while the child runs: its output kept up
// to a cap, its standard error up to a bound of its own and the rest read and dropped, its input
// written as the pipe takes it. Nothing here blocks: the runner's loop polls these ends.
namespace quorell {

// The pipes of one run; the child's ends are closed once it has started.
struct Pipes {
    UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    // A run's guard (systools/guard.h) watches the client's life (its end of lifeRead ends with
    // the client, who alone holds lifeWrite) and tells how the program ended on reportWrite.
    UniqueFd lifeRead, lifeWrite, reportRead, reportWrite;

    // Makes the pipes: standard input's only withInput (else the child reads /dev/null), the
    // guard's only forTheGuard, above the descriptors the guard is given them on.
    SpawnFailure Open(bool withInput, bool forTheGuard);
    void CloseChildEnds();
};

// Blocks SIGPIPE in this thread while the child's standard input is written, so that a
// child that stops reading gives EPIPE instead of ending the client. A SIGPIPE raised
// meanwhile is taken off the thread before the mask is restored; one that was already
// pending belongs to someone else and is left alone.
class SigpipeBlock {
public:
    SigpipeBlock();
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;
    ~SigpipeBlock();

private:
    sigset_t sigpipe_;
    bool wasPending_ = false;
    bool wasBlocked_ = false;
};

// The client's ends of the pipes while a child runs.
class Streams {
public:
    // input is written to the child (none: its pipe is closed at once); past outputCap bytes of
    // standard output the rest is not kept (pastCap tells), and keepError bytes of standard
    // error are kept.
    Streams(Pipes &pipes, std::string_view input, std::size_t outputCap, std::size_t keepError);

    std::string output;
    std::string errorOutput;
    std::size_t outputBytes = 0;
    bool pastCap = false;

    // Waits up to timeoutMs (-1: no bound) for a pipe to be ready, or for exitFd (the child's
    // end); reads and writes what is ready. False when poll itself failed; errno tells why.
    bool Exchange(int timeoutMs, int exitFd);

    // Takes what is left in the pipes once the child has ended and what it started was killed,
    // without waiting. A pipe holds at most a few hundred KiB: what the child wrote before it
    // ended is all there, and a writer that outlived the kill cannot keep this going.
    void Drain();

    bool AnyOpen() const;

private:
    enum class Got { Data, Nothing, Ended };

    static Got Outcome(ssize_t got, int error);
    Got ReadOutput();
    Got ReadError();
    void WriteInput();

    Pipes &pipes_;
    std::string_view input_;
    std::size_t written_ = 0;
    std::optional<SigpipeBlock> sigpipeBlock_;
    const std::size_t cap_;
    const std::size_t keepError_;
};

} // namespace quorell
