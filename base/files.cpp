/*
 * Wraps POSIX calls so that a signal does not surface as a failed open or read, and gives
 * descriptors a single owner. The path helpers below only cut and join text; they never look at
 * the disk.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorell {

void UniqueFd::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a repeated Close, or the destructor after it, do nothing.
    fd_ = -1;
}

void UniqueFd::Reset(int fd)
{
    Close();
    fd_ = fd;
}

int UniqueFd::Release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int OpenRetrying(const std::string &path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t ReadRetrying(int fd, void *buffer, std::size_t size)
{
    ssize_t got;
    do
        got = ::read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

bool ExistsAndIsNotDirectory(const std::string &path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string &path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string JoinPath(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    // An empty directory also gets the slash: "" and "x" give "/x", a path from the root, not a
    // relative one.
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

std::string DirectoryOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return "."; // started by bare name: the current directory, never the root
    // For "/name" the cut below would leave an empty string.
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

} // namespace quorell
