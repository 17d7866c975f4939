#include "store.h"

#include "base/bytes.h"
#include "digest/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorell {

namespace {

// The texts the error report shows. Both directions of the store use them, so a failed read
// and a failed write of the same cause read the same.
std::string ErrorText(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return "Access denied";
    case ENOSPC:
    case EDQUOT:
        return "Disk Full";
    default:
        return std::strerror(error);
    }
}

[[noreturn]] void Fail(int error)
{
    throw StoreError(ErrorText(error));
}

// Closes a descriptor; true when the kernel reported no error. EINTR still releases the
// descriptor on Linux, and retrying could close one another call has just been given.
bool CloseReportingError(int fd, int &error)
{
    if (::close(fd) == 0 || errno == EINTR)
        return true;
    error = errno;
    return false;
}

// Owns the temporary file of a write until it has been renamed into place: any way out before
// that closes it and removes it, so a failed write leaves nothing behind.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string name, int fd)
        : name_(std::move(name))
        , fd_(fd)
    {
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        const int savedErrno = errno;
        if (fd_ >= 0)
            ::close(fd_);
        if (!renamed_)
            ::unlink(name_.c_str());
        errno = savedErrno;
    }

    int Descriptor() const { return fd_; }
    const std::string &Name() const { return name_; }
    // The descriptor is gone whatever close reported.
    void ForgetDescriptor() { fd_ = -1; }
    void MarkRenamed() { renamed_ = true; }

private:
    std::string name_;
    int fd_;
    bool renamed_ = false;
};

// The part of path up to and including its last "/", or empty for a bare name (the current
// directory): the temporary file must sit on the same volume for the rename to be atomic.
std::string DirectoryPrefix(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Makes the new directory entry itself durable. Best effort: the file is in place already, and
// some file systems refuse fsync on a directory.
void SyncDirectory(const std::string &prefix)
{
    const std::string directory = prefix.empty() ? std::string(".") : prefix;
    int fd;
    do
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::string DirectoryOf(std::string_view executablePath)
{
    const auto slash = executablePath.rfind('/');
    if (slash == std::string_view::npos)
        return "."; // started by bare name: the current directory, never the root
    if (slash == 0)
        return "/";
    return std::string(executablePath.substr(0, slash));
}

std::string StorePath(std::string_view directory)
{
    std::string path(directory);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += kStoreFileName;
    return path;
}

bool StoreExists(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string ReadStore(const std::string &path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        Fail(errno);

    // Read in blocks and stop at the first line end: the rest of a large file is never read,
    // while a first line of any length is taken whole.
    std::string line;
    std::vector<char> block(64 * 1024);
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (got == 0)
            break;
        const auto end = block.begin() + got;
        const auto lineEnd
            = std::find_if(block.begin(), end, [](char c) { return c == '\r' || c == '\n'; });
        line.append(block.begin(), lineEnd);
        if (lineEnd != end)
            break;
    }
    if (error != 0) {
        ::close(fd);
        Fail(error);
    }
    if (!CloseReportingError(fd, error))
        Fail(error);
    return Trim(line);
}

std::string PasswordDigest(std::string_view key, std::string_view password)
{
    return SHA1Print(HMACSHA1Digest(key, password));
}

void WriteStore(const std::string &path, std::string_view digest)
{
    const std::string prefix = DirectoryPrefix(path);
    std::string name = prefix + "." + std::string(kStoreFileName) + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        Fail(errno);
    TemporaryFile temporary(std::move(name), fd);

    // Owner only, whatever the process's file-creation mask: the file holds a password digest.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        Fail(errno);

    std::size_t written = 0;
    while (written < digest.size()) {
        const ssize_t done = ::write(fd, digest.data() + written, digest.size() - written);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno);
        }
        if (done == 0)
            Fail(ENOSPC); // no progress and no error: the volume takes no more
        written += static_cast<std::size_t>(done);
    }

    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        Fail(errno);

    int error = 0;
    temporary.ForgetDescriptor();
    if (!CloseReportingError(fd, error))
        Fail(error);

    if (::rename(temporary.Name().c_str(), path.c_str()) != 0)
        Fail(errno);
    temporary.MarkRenamed();
    SyncDirectory(prefix);
}

} // namespace quorell
