#include "systools/spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

extern char **environ;

namespace quorell {
namespace {

SpawnFailure Failed(const char *call)
{
    return { call, errno };
}

// Moves a pipe end off descriptors 0 to 2.
bool MoveAboveStandardStreams(UniqueFd &fd)
{
    if (fd.Get() > STDERR_FILENO)
        return true;
    const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return false;
    fd.Reset(moved);
    return true;
}

} // namespace

SpawnFailure MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd, ParentEnd parentEnd)
{
    int ends[2];
#ifdef __APPLE__
    // No pipe2 on macOS; the client starts children from one thread only, so nothing can
    // fork between the two calls.
    if (::pipe(ends) != 0)
        return Failed("pipe");
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
        return Failed("fcntl(F_SETFD)");
#else
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Failed("pipe2");
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
#endif
    if (!MoveAboveStandardStreams(readEnd) || !MoveAboveStandardStreams(writeEnd))
        return Failed("fcntl(F_DUPFD_CLOEXEC)");
    const int parents = parentEnd == ParentEnd::Reads ? readEnd.Get() : writeEnd.Get();
    const int flags = ::fcntl(parents, F_GETFL);
    if (flags < 0 || ::fcntl(parents, F_SETFL, flags | O_NONBLOCK) != 0)
        return Failed("fcntl(O_NONBLOCK)");
    return {};
}

SpawnPlan::SpawnPlan()
{
    // posix_spawn's calls return their error rather than set errno.
    if (const int error = posix_spawn_file_actions_init(&actions_))
        Note("posix_spawn_file_actions_init", error);
    else
        actionsMade_ = true;
    if (const int error = posix_spawnattr_init(&attributes_))
        Note("posix_spawnattr_init", error);
    else
        attributesMade_ = true;
}

SpawnPlan::~SpawnPlan()
{
    if (actionsMade_)
        posix_spawn_file_actions_destroy(&actions_);
    if (attributesMade_)
        posix_spawnattr_destroy(&attributes_);
}

void SpawnPlan::Note(const char *call, int error)
{
    if (!failure_ && error != 0)
        failure_ = { call, error };
}

void SpawnPlan::Duplicate(int fd, int target)
{
    if (!failure_)
        Note("posix_spawn_file_actions_adddup2",
            posix_spawn_file_actions_adddup2(&actions_, fd, target));
}

void SpawnPlan::Open(int target, const char *path, int flags)
{
    if (!failure_)
        Note("posix_spawn_file_actions_addopen",
            posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0));
}

void SpawnPlan::CloseFrom(int lowest)
{
#ifdef __APPLE__
    // Closes every descriptor that no file action names; those are all below lowest here.
    (void)lowest;
    flags_ |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    if (!failure_)
        Note("posix_spawn_file_actions_addclosefrom_np",
            posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
#endif
}

void SpawnPlan::NewProcessGroup()
{
    flags_ |= POSIX_SPAWN_SETPGROUP;
    if (!failure_)
        Note("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attributes_, 0));
}

void SpawnPlan::ResetSignals(std::initializer_list<int> toDefault)
{
    flags_ |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : toDefault)
        sigaddset(&defaults, signal);
    if (!failure_)
        Note("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attributes_, &none));
    if (!failure_)
        Note("posix_spawnattr_setsigdefault",
            posix_spawnattr_setsigdefault(&attributes_, &defaults));
}

SpawnPlan::Started SpawnPlan::Start(
    const std::string &path, const std::string &name, const std::vector<std::string> &arguments)
{
    if (!failure_)
        Note("posix_spawnattr_setflags", posix_spawnattr_setflags(&attributes_, flags_));
    if (failure_)
        return { -1, failure_ };
    std::vector<char *> pointers;
    pointers.reserve(arguments.size() + 2);
    pointers.push_back(const_cast<char *>(name.c_str()));
    for (const std::string &argument : arguments)
        pointers.push_back(const_cast<char *>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (const int error
        = posix_spawn(&pid, path.c_str(), &actions_, &attributes_, pointers.data(), environ))
        return { -1, { "posix_spawn", error } };
    return { pid, {} };
}

} // namespace quorell
