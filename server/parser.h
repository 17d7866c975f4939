#pragma once

#include "server/http.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorell {

// Beast's request parser, bounded as the service bounds a request, and strict where RFC 9112 is
// and Beast is not: it counts header fields as they arrive, so that a flood of short fields
// stops at the limit before it is stored; refuses a second Content-Length (or a list of them)
// even when it repeats the first, and a folded header line (5.2: obsolete); counts a chunked
// body's chunk extensions and trailer fields with its data, toward the body's bound; and never
// lets a trailer field join the head (7.1.2: a trailer is not a header).
class RequestParser final : public http::request_parser<http::string_body> {
public:
    // The buffer the parser reads from, so that a folded header line can be told from the bytes
    // as they came.
    explicit RequestParser(const beast::flat_buffer &source);
    bool Folded() const { return folded_; }

private:
    void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
        beast::error_code &ec) override;

    // A chunk's extensions are read as its data is, so both count toward the body's bound.
    struct ChunkCounter {
        void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code &ec);
        std::uint64_t read = 0;
    };

    const beast::flat_buffer &source_;
    ChunkCounter chunks_;
    std::size_t fields_ = 0;
    bool sawLength_ = false;
    bool folded_ = false;
};

// How many bytes at the start of `bytes` are empty lines a server ignores before a request line
// (RFC 9112 2.2); a CR that may yet become one is left for more bytes to come.
std::size_t EmptyLinesBefore(std::string_view bytes);

// What RFC 9112 refuses (400) in a head Beast has read: a Host missing from an HTTP/1.1
// request, given twice, or not a host and port (3.2: a list, userinfo, a path); a
// Transfer-Encoding other than exactly "chunked" (6.1, so that no one in front of the service
// reads the request's end elsewhere); an absolute-form target (3.2.2) of a scheme other than
// https or with userinfo. An absolute-form target is accepted: the head is changed to the
// origin form, with the target's authority as its Host. Empty when the head is sound.
std::string_view CheckHead(http::request_parser<http::string_body>::value_type &request);

} // namespace quorell
