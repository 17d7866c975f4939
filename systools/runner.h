#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorell {

struct RunOptions {
    // Bytes written to the child's standard input, which is then closed. Without them the
    // child reads /dev/null.
    std::optional<std::string> input;
    // A child still running this long after its start is ended with its process group, and
    // its output counts as empty. A child that has ended by then keeps its output, however
    // late the runner looks (the client may have been stopped meanwhile).
    std::optional<std::chrono::milliseconds> deadline;
    // Past this many bytes of standard output the child's process group is killed, and the
    // first maxOutput bytes are the output.
    std::optional<std::size_t> maxOutput;
    // How much of standard error to keep for the caller's diagnostics; the rest is read and
    // dropped.
    std::size_t keepErrorOutput = 0;
    // Called about every kWaitHookInterval while the child runs, so that a caller with a
    // window can keep it painting. It must not start another run.
    std::function<void()> whileWaiting;
};

inline constexpr std::chrono::milliseconds kWaitHookInterval { 20 };

// How a run ended.
enum class ChildEnd {
    Exited, // ended by itself; status is its exit code
    Signalled, // ended by a signal the runner did not send; status is the signal
    NotFound, // no file at the path, or the bare name in no PATH directory
    NotExecutable, // found, but may not be run (no execute permission, not a program)
    NotStarted, // could not be started: error says why (no pipes or processes left, ...)
    PastDeadline, // still running at its deadline; ended, and its output counts as empty
    PastOutputCap, // wrote more than maxOutput; ended, and the first bytes are its output
    WaitFailed, // the runner could not wait for it (poll failed: error says why); ended
    Unguarded, // not started: no PID namespace, and its guard could not be started (error says why)
};

struct RunResult {
    std::string output; // standard output as the caller gets it
    std::string path; // where the program was started from (FindProgram); empty if nowhere
    ChildEnd end = ChildEnd::NotStarted;
    int status = 0; // exit code (Exited) or signal number (Signalled)
    int error = 0; // errno of NotFound, NotExecutable, NotStarted and WaitFailed
    const char *failedCall = nullptr; // the call that failed to start or wait for it, if any
    std::chrono::milliseconds duration { 0 };
    std::size_t outputBytes = 0; // bytes read from standard output, the dropped ones too
    std::string errorOutput; // the first keepErrorOutput bytes of standard error
    // How the run was contained: in the runs' PID namespace, or else, for a log, why not
    // ("in a process group of its own, which its guard ends with the client; no PID namespace
    // (unshare(CLONE_NEWPID): Operation not permitted)"). Empty for a run not started.
    bool inPidNamespace = false;
    std::string containment;
};

// How the run ended, for a log: "exit code 3", "signal 9", "not found", "not executable
// (Permission denied)", "could not start (pipe2: Too many open files)", "passed its deadline
// of 3000 ms", "passed its output cap of 1048576 bytes", "not run: it could not be guarded
// (execve: No such file or directory)".
std::string DescribeEnd(const RunResult &result, const RunOptions &options);

// One run as a log is told of it: the program as given, its arguments, how it ended in words
// (DescribeEnd) and the whole result; and what it was given on its standard input, described
// by the caller without any secret (empty when nothing).
struct RunReport {
    std::string_view program;
    const std::vector<std::string> &arguments;
    std::string ended;
    const RunResult &result;
    std::string input = {};
};
using RunObserver = std::function<void(const RunReport &)>;

// Where a program would be started from: an absolute path as it is, or a bare name looked
// up in PATH (the first directory holding a non-directory file of that name). Empty when
// there is none.
std::string FindProgram(const std::string &program);

// Runs program with exactly these arguments (no shell) and gives every byte it wrote to
// standard output, and how it ended. The child runs in the runs' PID namespace where the system
// allows, else in a session and a process group of its own (systools/guard.h); once the child
// has ended, or is ended at its deadline or output cap, everything in the namespace, or the
// group, is killed before the child is reaped, so nothing it started in the background outlives
// the run.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options = {});

// The standard output of RunProgram alone: empty for a program that cannot be found or
// started, or that outlives its deadline.
std::string RunCommand(const std::string &program, const std::vector<std::string> &arguments,
    const RunOptions &options = {});

} // namespace quorell
