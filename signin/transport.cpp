#include "transport.h"

#include <algorithm>
#include <cstdio>

namespace quorell {
namespace {

constexpr std::string_view kDqrlField = "dqrl=";

// Seconds with three decimals, as curl reads them: 3000 ms is "3.000".
std::string Seconds(std::chrono::milliseconds timeout)
{
    const long long ms = std::max<long long>(timeout.count(), 1);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

} // namespace

std::string EnterUrl(std::string_view registrationHost)
{
    return "https://" + std::string(registrationHost) + "/enter/index.php";
}

std::vector<std::string> CurlArguments(
    const std::string &url, const SignedRequest &request, std::chrono::milliseconds timeout)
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
        "--data-urlencode",
        std::string(kDqrlField) + request.dqrl,
        "--data-urlencode",
        "v=" + request.v,
        "--data-urlencode",
        "ts=" + request.ts,
        "--data-urlencode",
        "crc=" + request.crc,
        "--data-urlencode",
        "mp@-",
    };
}

std::vector<std::string> LoggableCurlArguments(std::vector<std::string> arguments)
{
    for (std::string &argument : arguments) {
        if (argument.compare(0, kDqrlField.size(), kDqrlField) == 0)
            argument = std::string(kDqrlField) + "("
                + std::to_string(argument.size() - kDqrlField.size()) + " bytes)";
    }
    return arguments;
}

std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting,
    const RunObserver &report)
{
    RunOptions options;
    options.input = request.mp;
    options.deadline = timeout;
    options.maxOutput = kReplyCap;
    options.keepErrorOutput = report ? kCurlErrorKept : 0;
    options.whileWaiting = whileWaiting;
    const std::vector<std::string> arguments
        = CurlArguments(EnterUrl(registrationHost), request, timeout);
    RunResult result = RunProgram("curl", arguments, options);
    if (report)
        report({ "curl", LoggableCurlArguments(arguments), DescribeEnd(result, options), result });
    return std::move(result.output);
}

} // namespace quorell
