#pragma once

#include "base/files.h"

#include <csignal>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

// The one place where a child is set up and started: what it starts with and the pipes it talks
// through. The command runner and the child guard both start theirs here. Every step that fails
// keeps the name of its call, so that a log can say which one.
//
// With Linux's extras the child is started with clone (sharing memory until it runs the
// program, as posix_spawn does), so that it can be told to die with the client
// (PR_SET_PDEATHSIG); the portable branch, which macOS takes, uses posix_spawn.
namespace quorell {

// The first call that failed while setting up or starting a child; none when call is null.
struct SpawnFailure {
    const char *call = nullptr; // "pipe2", "clone", "posix_spawn", "execve", ...
    int error = 0; // its errno

    explicit operator bool() const { return call != nullptr; }
};

// A close-on-exec pipe whose ends both stand above descriptors 0 to 2 (so that a child's
// redirections cannot clobber one another when the client was started with a standard stream
// closed); the parent's end is non-blocking, so that one full pipe never holds up the others.
enum class ParentEnd { Reads, Writes };
SpawnFailure MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd, ParentEnd parentEnd);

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
    // The child leads a process group of its own.
    void NewProcessGroup();
    // The child leads a session of its own, and so a process group of its own: whatever it
    // starts stays in that session unless it starts a session itself.
    void NewSession();
    // The child is killed when the thread that starts it ends (with the process), however that
    // ends; where the system has no such thing (macOS), nothing.
    void DiesWithTheClient();
    // The child starts with no signal blocked, and these at their default action, whatever
    // the parent blocked or ignored.
    void ResetSignals(std::initializer_list<int> toDefault);

    // Starts the program at path with name as its argv[0], then the arguments. The pid, or
    // the failure: the call that failed, an exec failure such as ENOENT or EACCES included.
    struct Started {
        pid_t pid = -1;
        SpawnFailure failure;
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
    bool newGroup_ = false;
    bool newSession_ = false;
    bool diesWithClient_ = false;
    bool resetSignals_ = false;
    std::vector<int> toDefault_;
};

} // namespace quorell
