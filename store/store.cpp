#include "store.h"

#include "base/bytes.h"
#include "base/files.h"
#include "base/platform.h"
#include "digest/digest.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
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
    case ENXIO: // a socket, or a device without its driver: not a file to read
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
    throw StoreError(ErrorText(error), error);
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
    TemporaryFile(std::string name, int fd)
        : name_(std::move(name))
        , file_(fd)
    {
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        const int savedErrno = errno;
        file_.Close();
        if (!renamed_)
            ::unlink(name_.c_str());
        errno = savedErrno;
    }

    int Descriptor() const { return file_.Get(); }
    const std::string &Name() const { return name_; }
    // Closes the file, reporting what close reports; the descriptor is gone either way.
    bool Close(int &error) { return CloseReportingError(file_.Release(), error); }
    void MarkRenamed() { renamed_ = true; }

private:
    std::string name_;
    UniqueFd file_;
    bool renamed_ = false;
};

// Where a write to path lands: path itself, or the end of the chain of symbolic links that
// starts there, which may not exist yet. The link is the user's way of keeping the store
// elsewhere, so it is followed, never replaced.
std::string WriteTarget(const std::string &path)
{
    constexpr int kMaxLinks = 40; // as the kernel allows when it resolves a path
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0) {
            if (errno == EINVAL || errno == ENOENT)
                return current; // not a link, or nothing there: this is the file
            Fail(errno);
        }
        if (static_cast<std::size_t>(length) >= target.size())
            Fail(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(length));
        current = target.front() == '/' ? target : JoinPath(DirectoryOf(current), target);
    }
    Fail(ELOOP);
}

// Largest first line read from the store: a digest is 40 bytes, and a file that is not a
// store (a link to something huge, say) must not be read into memory whole.
constexpr std::size_t kMaxFirstLine = 64 * 1024;

// Makes the new directory entry itself durable. Best effort: the file is in place already, and
// some file systems refuse fsync on a directory.
void SyncDirectory(const std::string &directory)
{
    const UniqueFd opened(OpenRetrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.IsOpen())
        ::fsync(opened.Get());
}

// Makes directory and its missing parents, owner only, as the XDG rules ask of a user's data
// folder (a fresh account has no ~/.local/share yet). One made meanwhile by another start
// counts as made.
void MakeFolders(const std::string &directory)
{
    struct stat info;
    if (::stat(directory.c_str(), &info) == 0)
        return;
    if (errno != ENOENT)
        Fail(errno);
    const std::string parent = DirectoryOf(directory);
    if (parent != directory)
        MakeFolders(parent);
    if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        Fail(errno);
}

// Moves the written file to target unless something stands there: false when something does.
// A rename that never replaces where the file system offers one, else a hard link (which never
// replaces either) and the temporary name removed; a volume with neither (a network one, say)
// gets a look and a rename, the best it allows.
bool PlaceWithoutReplacing(const std::string &from, const std::string &target)
{
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), target.c_str(), RENAME_EXCL) == 0)
        return true;
#elif QUORELL_LINUX_EXTRAS
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
#else
    errno = ENOSYS;
#endif
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        Fail(errno);
    if (::link(from.c_str(), target.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
        Fail(errno);
    struct stat info;
    if (::lstat(target.c_str(), &info) == 0)
        return false;
    if (::rename(from.c_str(), target.c_str()) != 0)
        Fail(errno);
    return true;
}

} // namespace

std::string StorePath(std::string_view directory)
{
    return JoinPath(directory, kStoreFileName);
}

bool StoreExists(const std::string &path)
{
    return ExistsAndIsNotDirectory(path);
}

std::string ReadStore(const std::string &path)
{
    // Only a regular file is read. A FIFO would block the start before any window shows, a
    // device could be endless: both count as unreadable. The file is checked before it is
    // opened, so that no device is ever opened, and again once it is, in case it was swapped.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        Fail(errno);
    if (!S_ISREG(info.st_mode))
        Fail(EACCES);
    UniqueFd file(OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0)
        Fail(errno);
    if (!S_ISREG(info.st_mode))
        Fail(EACCES);

    // Reads up to the first line end, at most one byte past the largest line taken.
    std::vector<char> block(kMaxFirstLine + 1);
    std::size_t filled = 0;
    bool lineEnded = false;
    while (filled < block.size()) {
        const ssize_t got = ReadRetrying(file.Get(), block.data() + filled, block.size() - filled);
        if (got < 0)
            Fail(errno);
        if (got == 0)
            break;
        const auto from = block.begin() + static_cast<std::ptrdiff_t>(filled);
        const auto end = from + got;
        const auto lineEnd = std::find_if(from, end, [](char c) { return c == '\r' || c == '\n'; });
        filled = static_cast<std::size_t>(lineEnd - block.begin());
        if (lineEnd != end) {
            lineEnded = true;
            break;
        }
    }
    int error = 0;
    if (!CloseReportingError(file.Release(), error))
        Fail(error);
    // A first line longer than any store holds is not a digest: it matches nothing.
    if (!lineEnded && filled > kMaxFirstLine)
        return {};
    return Trim(std::string_view(block.data(), filled));
}

std::string PasswordDigest(std::string_view key, std::string_view password)
{
    return HmacSha1Text(key, password);
}

StoreWrite WriteStore(const std::string &path, std::string_view digest)
{
    // Where no folder stands yet there is no link to follow either.
    MakeFolders(DirectoryOf(path));
    const std::string target = WriteTarget(path);
    struct stat info;
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        Fail(EISDIR);
    // A hidden ".ovx-qrl.pwd.XXXXXX" beside the target: the rename is atomic only within one
    // volume.
    const std::string directory = DirectoryOf(target);
    std::string name = JoinPath(directory, ".");
    name.append(kStoreFileName).append(".XXXXXX");
    // mkostemp creates the file with mode 0600 itself.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        Fail(errno);
    TemporaryFile temporary(std::move(name), fd);

    // Owner only, whatever the process's file-creation mask: the file holds a password digest.
    // FAT and exFAT volumes refuse any mode, and the client must still work from a USB stick.
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);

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
    if (!temporary.Close(error))
        Fail(error);

    if (!PlaceWithoutReplacing(temporary.Name(), target))
        return StoreWrite::AnotherFirst; // the temporary file goes with `temporary`
    temporary.MarkRenamed();
    SyncDirectory(directory);
    return StoreWrite::Written;
}

} // namespace quorell
