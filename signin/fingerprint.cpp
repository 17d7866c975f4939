#include "fingerprint.h"

#include "base/files.h"
#include "digest/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

// Reads go through a large buffer so that a big file costs few system calls.
constexpr std::size_t kBuffer = 64 * 1024;

[[noreturn]] void FailToOpen(const std::string &fileName, const char *reason)
{
    throw std::runtime_error("Unable to open file \"" + fileName + "\": " + reason);
}

} // namespace

FileChecksum ChecksumFile(const std::string &fileName, const ChecksumBounds &bounds)
{
    FileChecksum sum;
    sum.crc = crc32(0, nullptr, 0);
    // Without blocking: a FIFO put in the tool's place must not hold the open.
    const UniqueFd file(OpenRetrying(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.IsOpen())
        FailToOpen(fileName, std::strerror(errno));
    struct stat info { };
    if (::fstat(file.Get(), &info) != 0)
        FailToOpen(fileName, std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        FailToOpen(fileName, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode))
        FailToOpen(fileName, "Not a regular file");

    const std::optional<Clock::time_point> until
        = bounds.maxTime ? std::optional(Clock::now() + *bounds.maxTime) : std::nullopt;
    std::array<unsigned char, kBuffer> buffer;
    for (;;) {
        if (sum.bytesRead >= bounds.maxBytes) {
            sum.end = ReadEnd::PastSizeBound;
            return sum;
        }
        if (until && Clock::now() >= *until) {
            sum.end = ReadEnd::PastTimeBound;
            return sum;
        }
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), bounds.maxBytes - sum.bytesRead));
        const ssize_t got = ReadRetrying(file.Get(), buffer.data(), wanted);
        if (got < 0) {
            sum.end = ReadEnd::Failed;
            sum.error = errno;
            return sum;
        }
        if (got == 0)
            return sum;
        // Everything read goes to zlib at once: the CRC does not depend on how the bytes are
        // split, and zlib takes several times longer for 128-byte pieces than for one run.
        sum.crc = crc32(sum.crc, buffer.data(), static_cast<std::uint32_t>(got));
        sum.bytesRead += static_cast<std::uint64_t>(got);
    }
}

std::uint32_t FileCRC32(const std::string &fileName)
{
    return ChecksumFile(fileName).crc;
}

} // namespace quorell
