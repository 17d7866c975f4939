// The reference service's routes answer whatever method, path, Host, type and body anyone
// sends. Each input is one request: its first byte picks the method, then newline-separated
// target, Host, Content-Type and address, and the rest is the body. Every input meets fresh
// routes over an empty table of codes at a fixed time.
#include "server/limits.h"
#include "server/options.h"
#include "server/registry.h"
#include "server/routes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMethods[] = { "GET", "HEAD", "POST", "PUT", "get", "" };

quorell::ServiceOptions Options()
{
    quorell::ServiceOptions options;
    options.helpHost = "help.example:8443";
    options.appkey = "vb8t3wz6pr5nd0hj4";
    options.signedInWait = std::chrono::milliseconds(3000);
    options.refusedWait = std::chrono::milliseconds(2000);
    options.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
    options.wallClock
        = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709294400)); };
    return options;
}

std::string_view NextLine(std::string_view &rest)
{
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
    return line;
}

quorell::RouteReply Answer(const quorell::RouteRequest &request)
{
    static const quorell::ServiceOptions options = Options();
    quorell::CodeRegistry registry(
        options.codeLifetime, options.codesPerAddress, options.codesPerNetwork);
    quorell::AttemptLimiter attempts(options.failedSignInsPerMinute);
    quorell::Routes routes(options, registry, attempts);
    return routes.Answer(request);
}

bool StartsWithWait(std::string_view body)
{
    const std::size_t bar = body.find('|');
    return bar != 0 && bar != std::string_view::npos
        && body.substr(0, bar).find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    quorell::RouteRequest request;
    request.method = kMethods[data[0] % std::size(kMethods)];
    request.target = NextLine(rest);
    request.host = NextLine(rest);
    request.contentType = NextLine(rest);
    request.address = NextLine(rest);
    request.body = rest;

    const quorell::RouteReply reply = Answer(request);
    switch (reply.status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 429:
    case 503:
        break;
    default:
        __builtin_trap();
    }
    if (reply.contentType.empty() || reply.allow.empty() != (reply.status != 405))
        __builtin_trap();

    // What the JSON reflects of the query can neither end the string nor open markup.
    if (reply.contentType == "application/json"
        && reply.body.find_first_of(std::string_view("<>&\n\r\0", 6)) != std::string::npos)
        __builtin_trap();

    const std::string_view path = request.target.substr(0, request.target.find('?'));
    if (path == quorell::kEnterPath && request.method == "POST") {
        // Always the client's reply form, and no code is held, so nothing can sign in.
        if (reply.status != 200 || !StartsWithWait(reply.body) || reply.body.rfind("3000|", 0) == 0)
            __builtin_trap();
    }

    // HEAD tells the size of the GET's body without taking a code.
    if (request.method == "HEAD") {
        quorell::RouteRequest get = request;
        get.method = "GET";
        const quorell::RouteReply whole = Answer(get);
        if (whole.status != reply.status || whole.body.size() != reply.body.size())
            __builtin_trap();
    }
    return 0;
}
