#pragma once

#include "base/files.h"
#include "base/platform.h"

#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The one place where a child is set up and started: what it starts with and the pipes it talks
// through. Every step that fails keeps the name of its call, so that a log can say which one.
//
// With Linux's extras the child is started with clone (sharing memory until it runs the
// program, as posix_spawn does), so that it can be told to die with the client
// (PR_SET_PDEATHSIG) and can run in the runs' PID namespace; the portable branch, which macOS
// takes, uses posix_spawn.
namespace quorell {

// The first call that failed while setting up or starting a child; none when call is null.
struct SpawnFailure {
    const char *call = nullptr; // "pipe2", "clone", "posix_spawn", "execve", ...
    int error = 0; // its errno

    explicit operator bool() const { return call != nullptr; }
};

// A close-on-exec pipe whose ends both stand at lowest or above, above descriptors 0 to 2 by
// default (so that a child's redirections cannot clobber one another when the client was
// started with a standard stream closed); the parent's end is non-blocking, so that one full
// pipe never holds up the others.
enum class ParentEnd { Reads, Writes };
SpawnFailure MakePipe(
    UniqueFd &readEnd, UniqueFd &writeEnd, ParentEnd parentEnd, int lowest = STDERR_FILENO + 1);

// Whether this build can run a child in a PID namespace: Linux's extras, on the
// processors whose system calls the namespace's first process makes without the C library
// (x86-64 and AArch64).
#if QUORELL_LINUX_EXTRAS && (defined(__x86_64__) || defined(__aarch64__))
#define QUORELL_PID_NAMESPACES 1
#else
#define QUORELL_PID_NAMESPACES 0
#endif
inline constexpr bool kPidNamespaces = QUORELL_PID_NAMESPACES;

// Memory a child runs on while it shares the client's; unmapped when it goes.
class ChildStack {
public:
    ChildStack() = default;
    explicit ChildStack(std::size_t size);
    ChildStack(ChildStack &&other) noexcept;
    ChildStack &operator=(ChildStack &&other) noexcept;
    ChildStack(const ChildStack &) = delete;
    ChildStack &operator=(const ChildStack &) = delete;
    ~ChildStack();

    bool IsMapped() const { return base_ != nullptr; }
    // The stack's highest address, where a new stack pointer starts; offset bytes below it.
    char *Top(std::size_t offset = 0) const { return static_cast<char *>(base_) + size_ - offset; }

private:
    void *base_ = nullptr;
    std::size_t size_ = 0;
};

// What a child starts with, built step by step; Start reports the first step that failed.
class SpawnPlan {
public:
    SpawnPlan() = default;
    SpawnPlan(const SpawnPlan &) = delete;
    SpawnPlan &operator=(const SpawnPlan &) = delete;

    // The child's descriptor target is a copy of the parent's fd.
    void Duplicate(int fd, int target);
    // The child's descriptor target is path, opened with flags.
    void Open(int target, const char *path, int flags);
    // Every descriptor from lowest up is closed in the child, whatever its close-on-exec flag.
    void CloseFrom(int lowest);
    // The child leads a session of its own, and so a process group of its own: whatever it
    // starts stays in that group unless it moves to another one.
    void NewSession();
    // The child is killed when the thread that starts it ends (with the process), however that
    // ends; where the system has no such thing (macOS), nothing.
    void DiesWithTheClient();
    // The child starts with no signal blocked, and these at their default action, whatever
    // the parent blocked or ignored.
    void ResetSignals(std::initializer_list<int> toDefault);
    // The child runs in the runs' PID namespace (Linux, kPidNamespaces), made at the first run
    // and kept, inside the user namespace userNamespace where that is not -1: an ordinary user
    // may make a PID namespace only there. The namespace's first process is the client's own:
    // it reaps what comes to it, ends everything else in the namespace when a run ends
    // (EndRunInNamespace), and ends with the client (PR_SET_PDEATHSIG), when the kernel kills
    // everything in the namespace, whatever session or group it made. Where no namespace can be
    // made, the child runs without one and Started says why.
    void InPidNamespace(int userNamespace);
    // The child is the first process of a new user namespace, for the caller to write its id
    // maps (Linux only).
    void InNewUserNamespace();

    // Starts the program at path with name as its argv[0], then the arguments. The pid, or
    // the failure: the call that failed, an exec failure such as ENOENT or EACCES included.
    struct Started {
        pid_t pid = -1;
        // The first process of the child's PID namespace; none where the child runs without one.
        pid_t init = 0;
        SpawnFailure failure;
        SpawnFailure noNamespace; // why a child asked to run in a PID namespace runs without
    };
    Started Start(const std::string &path, const std::string &name,
        const std::vector<std::string> &arguments = {});

    // One descriptor the child starts with.
    struct Action {
        int fd; // the parent's descriptor to copy; -1 to open path
        int target;
        const char *path;
        int flags;
    };

private:
    std::vector<Action> actions_;
    int closeFrom_ = -1;
    bool newSession_ = false;
    bool diesWithClient_ = false;
    bool resetSignals_ = false;
    std::vector<int> toDefault_;
    bool pidNamespace_ = false;
    int userNamespace_ = -1;
    bool newUserNamespace_ = false;
};

} // namespace quorell
