#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorell {

// An identity tool is a program of some hundred KiB; reading stops here whatever the file is.
inline constexpr std::uint64_t kMaxFingerprintBytes = 64 * 1024 * 1024;

struct ChecksumBounds {
    std::uint64_t maxBytes = kMaxFingerprintBytes;
    std::optional<std::chrono::milliseconds> maxTime;
};

// How the reading of a file for its CRC-32 ended.
enum class ReadEnd {
    Whole, // read to its end
    Failed, // a read failed part way; error says why
    PastSizeBound, // stopped at maxBytes
    PastTimeBound, // stopped at maxTime
};

struct FileChecksum {
    std::uint32_t crc = 0; // over the bytes read
    std::uint64_t bytesRead = 0;
    ReadEnd end = ReadEnd::Whole;
    int error = 0;
};

// The CRC-32 of a file's content, symbolic links followed. Throws std::runtime_error "Unable
// to open file "<path>": <reason>" when it cannot be opened or is not a regular file (a FIFO
// or a device would block or never end). A read that fails part way ends the reading, as do
// the bounds: the CRC covers the bytes read until then.
FileChecksum ChecksumFile(const std::string &fileName, const ChecksumBounds &bounds = {});

// ChecksumFile's CRC-32 alone.
std::uint32_t FileCRC32(const std::string &fileName);

} // namespace quorell
