#include "fingerprint.h"

#include "digest/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorell {
namespace {

constexpr std::size_t kBlock = 128;
// Reads go through a larger buffer so a big file does not cost one system call per block.
constexpr std::size_t kBuffer = kBlock * 512;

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
        // Fed in blocks of 128 bytes; the result does not depend on the block length.
        for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kBlock) {
            const std::size_t length = std::min(kBlock, static_cast<std::size_t>(got) - at);
            running = crc32(running, buffer.data() + at, static_cast<std::uint32_t>(length));
        }
    }
}

} // namespace quorell
