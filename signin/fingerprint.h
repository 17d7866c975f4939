#pragma once

#include <cstdint>
#include <string>

namespace quorell {

// The CRC-32 of a file's whole content, symbolic links followed. Throws std::runtime_error
// "Unable to open file "<path>": <reason>" when the file cannot be opened, and "Unable to
// read file ..." when a read fails part way: a CRC of part of the file is never sent.
std::uint32_t FileCRC32(const std::string &fileName);

} // namespace quorell
