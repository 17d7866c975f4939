#include "transport.h"

#include "digest/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

namespace quorell {
namespace {

// Seconds with three decimals, as curl reads them: 3000 ms is "3.000".
std::string Seconds(std::chrono::milliseconds timeout)
{
    const long long ms = std::max<long long>(timeout.count(), 1);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

bool IsUnreserved(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')
        || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The body's fields, in their order on the wire.
constexpr std::pair<const char *, std::string SignedRequest::*> kFields[] = {
    { "dqrl", &SignedRequest::dqrl },
    { "v", &SignedRequest::v },
    { "ts", &SignedRequest::ts },
    { "crc", &SignedRequest::crc },
    { "mp", &SignedRequest::mp },
};

// The body for a log: each pair's name and its value's length, never the value.
std::string DescribeBody(const SignedRequest &request, std::size_t bodyBytes)
{
    std::string described = "the request, " + std::to_string(bodyBytes) + " bytes:";
    for (const auto &[name, field] : kFields) {
        described += ' ';
        described += name;
        described += "=(";
        described += std::to_string((request.*field).size());
        described += " bytes)";
    }
    return described;
}

bool HoldsNul(const SignedRequest &request)
{
    return std::any_of(std::begin(kFields), std::end(kFields), [&request](const auto &entry) {
        return (request.*entry.second).find('\0') != std::string::npos;
    });
}

} // namespace

std::string EnterUrl(std::string_view registrationHost)
{
    return "https://" + std::string(registrationHost) + "/enter/index.php";
}

std::string FormEncode(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte)) {
            encoded += c;
        } else if (byte == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 15];
        }
    }
    return encoded;
}

std::string FormBody(const SignedRequest &request)
{
    std::string body;
    for (const auto &[name, field] : kFields) {
        if (!body.empty())
            body += '&';
        body += name;
        body += '=';
        body += FormEncode(request.*field);
    }
    return body;
}

std::vector<std::string> CurlArguments(const std::string &url, std::chrono::milliseconds timeout)
{
    return {
        "-q", // must come first for curl to skip the user's .curlrc
        "-s",
        "-S",
        "--max-time",
        Seconds(timeout),
        "-X",
        "POST",
        url,
        // The body as it is, read from standard input: the type stays
        // application/x-www-form-urlencoded, as for --data-urlencode.
        "--data-binary",
        "@-",
    };
}

std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting,
    const RunObserver &report)
{
    const std::vector<std::string> arguments = CurlArguments(EnterUrl(registrationHost), timeout);
    RunOptions options;
    options.deadline = timeout;
    options.maxOutput = kReplyCap;
    options.keepErrorOutput = report ? kCurlErrorKept : 0;
    options.whileWaiting = whileWaiting;
    if (HoldsNul(request)) {
        RunResult refused;
        refused.end = ChildEnd::NotStarted;
        refused.error = EINVAL;
        if (report)
            report({ "curl", arguments, "not started: a value holds a NUL byte", refused });
        return {};
    }
    // The body holds mp and the device digest: no copy of it outlives the run.
    options.input = FormBody(request);
    RunResult result = RunProgram("curl", arguments, options);
    const std::size_t bodyBytes = options.input->size();
    Wipe(*options.input);
    if (report)
        report({ "curl", arguments, DescribeEnd(result, options), result,
            DescribeBody(request, bodyBytes) });
    return std::move(result.output);
}

} // namespace quorell
