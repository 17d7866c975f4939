// Preloaded into a test (LD_PRELOAD), this makes reads of one kind of file really fail part
// way: a file whose name holds "read-fails-after-N" reads its first N bytes, and then every
// read of it fails with EIO. Every other read goes on as usual.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::string_view kMark = "read-fails-after-";

// The N of a marked file open at fd; -1 for any other descriptor.
long long FailsAfter(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return -1;
    target[length] = '\0';
    const char *mark = std::strstr(target, kMark.data());
    return mark == nullptr ? -1 : std::atoll(mark + kMark.size());
}

ssize_t RealRead(int fd, void *buffer, std::size_t size)
{
    return ::syscall(SYS_read, fd, buffer, size);
}

} // namespace

// The children a test starts run without the shim.
__attribute__((constructor)) void ForgetThePreload()
{
    ::unsetenv("LD_PRELOAD");
}

extern "C" {

// The tests look for this to tell whether the shim is in place.
__attribute__((visibility("default"))) int quorell_readfault_loaded = 1;

__attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, std::size_t size)
{
    const long long limit = FailsAfter(fd);
    if (limit < 0)
        return RealRead(fd, buffer, size);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at >= limit) {
        errno = EIO;
        return -1;
    }
    const auto left = static_cast<std::size_t>(limit - at);
    return RealRead(fd, buffer, size < left ? size : left);
}

__attribute__((visibility("default"))) ssize_t __read_chk(
    int fd, void *buffer, std::size_t size, std::size_t /*bufferSize*/)
{
    return read(fd, buffer, size);
}

} // extern "C"
