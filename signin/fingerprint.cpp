#include "fingerprint.h"

#include "digest/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorell {
namespace {

// Reads go through a large buffer so that a big file costs few system calls.
constexpr std::size_t kBuffer = 64 * 1024;

class FileHandle {
public:
    explicit FileHandle(int fd)
        : fd(fd)
    {
    }
    ~FileHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    const int fd;
};

[[noreturn]] void Fail(const char *what, const std::string &fileName, int error)
{
    throw std::runtime_error(std::string(what) + " \"" + fileName + "\": " + std::strerror(error));
}

} // namespace

std::uint32_t FileCRC32(const std::string &fileName)
{
    std::uint32_t running = crc32(0, nullptr, 0);
    int fd;
    do {
        fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        Fail("Unable to open file", fileName, errno);
    const FileHandle file(fd);

    std::array<unsigned char, kBuffer> buffer;
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            Fail("Unable to read file", fileName, errno);
        }
        if (got == 0)
            return running;
        // Everything read goes to zlib at once: the CRC does not depend on how the bytes are
        // split, and zlib takes several times longer for 128-byte pieces than for one run.
        running = crc32(running, buffer.data(), static_cast<std::uint32_t>(got));
    }
}

} // namespace quorell
