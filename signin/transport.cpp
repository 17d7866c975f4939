#include "transport.h"

#include "systools/runner.h"

namespace quorell {

std::string EnterUrl(std::string_view registrationHost)
{
    return "https://" + std::string(registrationHost) + "/enter/index.php";
}

std::vector<std::string> CurlArguments(const std::string &url, const SignedRequest &request)
{
    return {
        "-q", // must come first for curl to skip the user's .curlrc
        "-s",
        "-S",
        "-X",
        "POST",
        url,
        "--data-urlencode",
        "dqrl=" + request.dqrl,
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

std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting)
{
    RunOptions options;
    options.input = request.mp;
    options.deadline = timeout;
    options.maxOutput = kReplyCap;
    options.whileWaiting = whileWaiting;
    return RunCommand("curl", CurlArguments(EnterUrl(registrationHost), request), options);
}

} // namespace quorell
