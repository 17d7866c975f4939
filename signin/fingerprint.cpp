#include "fingerprint.h"

#include "base/files.h"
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

[[noreturn]] void Fail(const char *what, const std::string &fileName, int error)
{
    throw std::runtime_error(std::string(what) + " \"" + fileName + "\": " + std::strerror(error));
}

} // namespace

std::uint32_t FileCRC32(const std::string &fileName)
{
    std::uint32_t running = crc32(0, nullptr, 0);
    const UniqueFd file(OpenRetrying(fileName, O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen())
        Fail("Unable to open file", fileName, errno);

    std::array<unsigned char, kBuffer> buffer;
    for (;;) {
        const ssize_t got = ReadRetrying(file.Get(), buffer.data(), buffer.size());
        if (got < 0)
            Fail("Unable to read file", fileName, errno);
        if (got == 0)
            return running;
        // Everything read goes to zlib at once: the CRC does not depend on how the bytes are
        // split, and zlib takes several times longer for 128-byte pieces than for one run.
        running = crc32(running, buffer.data(), static_cast<std::uint32_t>(got));
    }
}

} // namespace quorell
