#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Small POSIX file helpers: the one place where descriptors are owned and calls are retried
// after a signal.
namespace quorell {

// One owned descriptor, closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : fd_(other.Release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    ~UniqueFd() { Close(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // Not retried on EINTR: on Linux the descriptor is gone whatever close reports, and a
    // second close could hit one another thread has just been given.
    void Close();
    void Reset(int fd);
    // Gives the descriptor up to the caller, who closes it.
    int Release();

private:
    int fd_ = -1;
};

// open(2), again after EINTR. -1 with errno set when it fails.
int OpenRetrying(const std::string &path, int flags, mode_t mode = 0);

// read(2), again after EINTR.
ssize_t ReadRetrying(int fd, void *buffer, std::size_t size);

// True when an entry that is not a directory stands at path, symbolic links followed: a link
// that leads nowhere, or to a directory, does not count.
bool ExistsAndIsNotDirectory(const std::string &path);

// True when a regular file stands at path, symbolic links followed.
bool IsRegularFile(const std::string &path);

// directory, one "/" unless it already ends with one, and name.
std::string JoinPath(std::string_view directory, std::string_view name);

// The directory of a path: cut before its last "/" (the root stays "/", a bare name is in
// the current directory ".").
std::string DirectoryOf(std::string_view path);

} // namespace quorell
