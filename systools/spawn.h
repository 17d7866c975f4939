#pragma once

#include "base/files.h"

#include <csignal>
#include <initializer_list>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

// The one place where a child is set up and started: its spawn attributes, its file actions
// and the pipes it talks through. The command runner and the child guard both start theirs
// here. Every step that fails keeps the name of its call, so that a log can say which one.
namespace quorell {

// The first call that failed while setting up or starting a child; none when call is null.
struct SpawnFailure {
    const char *call = nullptr; // "pipe2", "posix_spawnattr_init", "posix_spawn", ...
    int error = 0; // its errno

    explicit operator bool() const { return call != nullptr; }
};

// A close-on-exec pipe whose ends both stand above descriptors 0 to 2 (so that a child's
// redirections cannot clobber one another when the client was started with a standard stream
// closed); the parent's end is non-blocking, so that one full pipe never holds up the others.
enum class ParentEnd { Reads, Writes };
SpawnFailure MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd, ParentEnd parentEnd);

// What a child starts with, built step by step; the first step that fails is kept and the
// ones after it are skipped, so that Start reports that one.
class SpawnPlan {
public:
    SpawnPlan();
    ~SpawnPlan();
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
    // The child starts with no signal blocked, and these at their default action, whatever
    // the parent blocked or ignored.
    void ResetSignals(std::initializer_list<int> toDefault);

    // Starts the program at path with name as its argv[0], then the arguments. The pid, or
    // the failure: the first step above that failed, else posix_spawn's own error (an exec
    // failure such as ENOENT or EACCES included).
    struct Started {
        pid_t pid = -1;
        SpawnFailure failure;
    };
    Started Start(const std::string &path, const std::string &name,
        const std::vector<std::string> &arguments = {});

private:
    void Note(const char *call, int error);

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsMade_ = false;
    bool attributesMade_ = false;
    short flags_ = 0;
    SpawnFailure failure_;
};

} // namespace quorell
