#include "digest.h"

#include "base/bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <climits>
#include <stdexcept>

namespace quorell {
namespace {

} // namespace

TSHA1Digest SHA1String(std::string_view input)
{
    TSHA1Digest digest {};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1
        || length != digest.size())
        throw std::runtime_error("SHA-1 is not available");
    return digest;
}

TSHA1Digest HMACSHA1Digest(std::string_view key, std::string_view message)
{
    if (key.size() > static_cast<std::size_t>(INT_MAX)) {
        // Too long for OpenSSL's int length; RFC 2104 hashes such a key first anyway.
        const TSHA1Digest hashedKey = SHA1String(key);
        return HMACSHA1Digest(
            std::string_view(reinterpret_cast<const char *>(hashedKey.data()), hashedKey.size()),
            message);
    }
    TSHA1Digest digest {};
    unsigned int length = 0;
    // OpenSSL hashes a key longer than the 64-byte block first and pads a shorter one with
    // zeros, exactly as RFC 2104 asks. A null key pointer means "no key", so never pass one.
    static const unsigned char kNoKey = 0;
    const void *keyBytes = key.empty() ? &kNoKey : static_cast<const void *>(key.data());
    if (HMAC(EVP_sha1(), keyBytes, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest.data(),
            &length)
            == nullptr
        || length != digest.size())
        throw std::runtime_error("HMAC-SHA1 is not available");
    return digest;
}

std::string SHA1Print(const TSHA1Digest &digest)
{
    return HexText(digest.data(), digest.size());
}

std::string HmacSha1Text(std::string_view key, std::string_view message)
{
    return SHA1Print(HMACSHA1Digest(key, message));
}

std::uint32_t crc32(std::uint32_t running, const unsigned char *block, std::uint32_t length)
{
    return static_cast<std::uint32_t>(::crc32(running, block, length));
}

std::string CRC32Print(std::uint32_t value)
{
    const unsigned char bytes[4]
        = { static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
              static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value) };
    return HexText(bytes, sizeof bytes, true);
}

void Wipe(std::string &text)
{
    // The whole buffer, past the text's end as well: what a longer text left there stays
    // until it is overwritten.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

} // namespace quorell
