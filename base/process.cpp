#include "process.h"

#include "base/files.h"
#include "base/platform.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

#ifdef __APPLE__
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>
#endif
#if QUORELL_LINUX_EXTRAS
#include <sys/prctl.h>
#endif

namespace quorell {
namespace {

[[noreturn]] void NotFound(int error)
{
    throw std::runtime_error(
        std::string("Unable to find the folder of the running program: ") + std::strerror(error));
}

// The real path of the running executable.
std::string ExecutablePath()
{
#ifdef __APPLE__
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string given(size, '\0');
    if (_NSGetExecutablePath(given.data(), &size) != 0)
        NotFound(ENAMETOOLONG);
    char real[PATH_MAX];
    if (::realpath(given.c_str(), real) == nullptr)
        NotFound(errno);
    return real;
#else
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
        NotFound(errno);
    if (static_cast<std::size_t>(length) >= path.size())
        NotFound(ENAMETOOLONG);
    path.resize(static_cast<std::size_t>(length));
    // An absolute path, or the kernel could not name the file at all.
    if (path.empty() || path.front() != '/')
        NotFound(ENOENT);
    return path;
#endif
}

} // namespace

std::string ExecutableDirectory()
{
    // A replaced executable reads as "/dir/name (deleted)": its directory is still right.
    return DirectoryOf(ExecutablePath());
}

void ForbidCoreDumps()
{
    // The soft limit only: the programs the client starts (a browser from its links) may
    // still raise theirs.
    rlimit core { 0, 0 };
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }
#if QUORELL_LINUX_EXTRAS
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

} // namespace quorell
