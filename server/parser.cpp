#include "server/parser.h"

#include "server/options.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace quorell {
namespace {

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986's host: an IP literal in brackets, or a name (an IPv4 address among them) of
// unreserved characters, percent escapes and sub-delimiters. A comma, which RFC 3986 admits,
// would make the value a list of hosts: none is taken.
bool IsHost(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const std::string_view literal = host.substr(1, host.size() - 2);
        return host.size() > 2 && host.back() == ']'
            && std::all_of(literal.begin(), literal.end(),
                [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; })
            && literal.find(':') != std::string_view::npos;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2]))
                return false;
            i += 2;
        } else if (!IsAlpha(c) && !IsDigit(c)
            && std::string_view("-._~!$&'()*+;=").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// host [ ":" port ]: what Host holds, and an authority without userinfo.
bool IsHostAndPort(std::string_view value)
{
    const std::size_t bracket = value.rfind(']');
    const std::size_t colon = value.rfind(':');
    const bool port
        = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view digits = port ? value.substr(colon + 1) : std::string_view {};
    return IsHost(port ? value.substr(0, colon) : value)
        && std::all_of(digits.begin(), digits.end(), IsDigit);
}

} // namespace

RequestParser::RequestParser(const beast::flat_buffer &source)
    : source_(source)
{
    on_chunk_header(chunks_);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
    beast::string_view value, beast::error_code &ec)
{
    // A trailer field is read and dropped, counted with the body it follows.
    if (is_header_done()) {
        chunks_.read += nameString.size() + value.size() + 4;
        if (chunks_.read > kMaxBodyBytes)
            ec = http::error::body_limit;
        return;
    }
    if (++fields_ > kMaxHeaderFields) {
        ec = http::error::header_limit;
        return;
    }
    // A field's line ends at the first line feed after its name: a line after it that begins
    // with a blank or a tab is folded onto it, whatever the value (an empty one included, when
    // the value is the fold's alone and Beast hands it over as it stands in the bytes read).
    const auto *begin = static_cast<const char *>(source_.data().data());
    const char *end = begin + source_.size();
    const std::less<const char *> before;
    const char *named = nameString.data() + nameString.size();
    const bool inSource = !before(named, begin) && before(named, end);
    const char *lineEnd = inSource ? std::find(named, end, '\n') : end;
    const bool foldedHere
        = lineEnd != end && lineEnd + 1 != end && (lineEnd[1] == ' ' || lineEnd[1] == '\t');
    const bool copied
        = !value.empty() && (before(value.data(), begin) || !before(value.data(), end));
    if (!inSource || foldedHere || copied) {
        folded_ = true;
        ec = http::error::bad_value;
        return;
    }
    if (name == http::field::content_length
        && (std::exchange(sawLength_, true) || value.find(',') != beast::string_view::npos)) {
        ec = http::error::bad_content_length;
        return;
    }
    get().insert(name, nameString, value);
}

void RequestParser::ChunkCounter::operator()(
    std::uint64_t size, beast::string_view extensions, beast::error_code &ec)
{
    read += extensions.size() + std::min<std::uint64_t>(size, kMaxBodyBytes + 1);
    if (read > kMaxBodyBytes)
        ec = http::error::body_limit;
}

std::size_t EmptyLinesBefore(std::string_view bytes)
{
    std::size_t skipped = 0;
    while (bytes.substr(skipped, 2) == "\r\n")
        skipped += 2;
    return skipped;
}

std::string_view CheckHead(http::request_parser<http::string_body>::value_type &request)
{
    // RFC 9112 3.2: an HTTP/1.1 request names its host once; any request at most once.
    const std::size_t hosts = request.count(http::field::host);
    if (hosts > 1)
        return "Host given twice";
    if (hosts == 0 && request.version() >= 11)
        return "no Host";
    if (hosts == 1 && !IsHostAndPort(View(request[http::field::host])))
        return "malformed Host";
    if (request.count(http::field::transfer_encoding) > 1
        || (request.count(http::field::transfer_encoding) == 1
            && !beast::iequals(request[http::field::transfer_encoding], "chunked")))
        return "unsupported Transfer-Encoding";

    // RFC 9112 3.2.2: an absolute-form target names the host itself, in place of Host.
    const std::string_view target = View(request.target());
    if (target.empty() || target.front() == '/' || target == "*")
        return {};
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos
        || !beast::iequals(Beast(target.substr(0, scheme)), "https"))
        return request.method() == http::verb::connect ? std::string_view {}
                                                       : "unsupported request target";
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t pathAt = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, pathAt);
    // Userinfo is refused, never read (RFC 9110 4.2.4).
    if (authority.find('@') != std::string_view::npos || !IsHostAndPort(authority))
        return "malformed request target";
    const std::string_view named
        = pathAt == std::string_view::npos ? std::string_view {} : rest.substr(pathAt);
    std::string path;
    if (named.empty() || named.front() == '?')
        path += '/';
    path += named;
    request.set(http::field::host, Beast(authority));
    request.target(path);
    return {};
}

} // namespace quorell
