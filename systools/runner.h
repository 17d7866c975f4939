#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorell {

struct RunOptions {
    // Bytes written to the child's standard input, which is then closed. Without them the
    // child reads /dev/null.
    std::optional<std::string> input;
    // After this long the child's process group is killed, the child reaped, and its output
    // counts as empty.
    std::optional<std::chrono::milliseconds> deadline;
    // Past this many bytes of standard output the child's process group is killed, and the
    // first maxOutput bytes are the output.
    std::optional<std::size_t> maxOutput;
    // Called about every kWaitHookInterval while the child runs, so that a caller with a
    // window can keep it painting. It must not start another run.
    std::function<void()> whileWaiting;
};

inline constexpr std::chrono::milliseconds kWaitHookInterval { 20 };

// Where a program would be started from: an absolute path as it is, or a bare name looked
// up in PATH (the first directory holding a non-directory file of that name). Empty when
// there is none.
std::string FindProgram(const std::string &program);

// Runs program with exactly these arguments (no shell) and returns every byte it wrote to
// standard output. Standard error is read and discarded; the exit status is not reported. A
// program that cannot be found or started, or that outlives the deadline, gives empty output.
// The child leads a process group of its own, so that a deadline or the output cap ends
// whatever it started too.
std::string RunCommand(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options = {});

} // namespace quorell
