#pragma once

// The body the client posts for a signed request, encoded as curl's --data-urlencode encodes
// it, for tests that talk to the service without curl.

#include "signin/signing.h"

#include <cctype>
#include <string>
#include <string_view>

namespace quorell::test {

// Percent-encodes everything but letters, digits and "-._".
inline std::string FormEncode(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 15];
        }
    }
    return encoded;
}

inline std::string FormBody(const SignedRequest &request)
{
    return "dqrl=" + FormEncode(request.dqrl) + "&v=" + FormEncode(request.v)
        + "&ts=" + FormEncode(request.ts) + "&crc=" + FormEncode(request.crc)
        + "&mp=" + FormEncode(request.mp);
}

} // namespace quorell::test
