#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// SHA-1, HMAC-SHA1 and CRC-32 with the two text forms the service and the password store
// compare character for character: 40 lower-case digits for SHA-1, 8 upper-case for CRC-32.
namespace quorell {

using TSHA1Digest = std::array<unsigned char, 20>;

TSHA1Digest SHA1String(std::string_view input);

// KEY first, MESSAGE second: every stored and sent digest depends on this order.
TSHA1Digest HMACSHA1Digest(std::string_view key, std::string_view message);

// 40 lower-case hexadecimal digits.
std::string SHA1Print(const TSHA1Digest &digest);

// SHA1Print(HMACSHA1Digest(key, message)): the form every keyed digest is sent and stored in.
std::string HmacSha1Text(std::string_view key, std::string_view message);

// zlib's running CRC-32: start from crc32(0, nullptr, 0) (which is 0) and feed blocks in
// order; a null block yields 0 whatever the running value.
std::uint32_t crc32(std::uint32_t running, const unsigned char *block, std::uint32_t length);

// 8 upper-case hexadecimal digits, leading zeros written out.
std::string CRC32Print(std::uint32_t value);

// Overwrites the text's bytes with zeros in a way the compiler cannot leave out, then empties
// it: for copies of a password that are no longer needed.
void Wipe(std::string &text);

} // namespace quorell
