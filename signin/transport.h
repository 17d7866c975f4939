#pragma once

#include "signin/signing.h"
#include "systools/runner.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorell {

inline constexpr std::string_view kServerProblemMessage
    = "There was a problem accessing our server! Please check your Internet connection and try "
      "again";

// https://<registration host>/enter/index.php
std::string EnterUrl(std::string_view registrationHost);

// curl's arguments, "-q" first. mp is read from curl's standard input ("mp@-") rather than
// written into the argument list, which every local user can read; the body on the wire is
// the same. curl is given the client's own bound as --max-time, so that it ends by itself
// even when the client is gone.
std::vector<std::string> CurlArguments(
    const std::string &url, const SignedRequest &request, std::chrono::milliseconds timeout);

// The arguments as a log may show them: dqrl, which holds the sign-in code and the device
// digest, is replaced by its length.
std::vector<std::string> LoggableCurlArguments(std::vector<std::string> arguments);

// How much of curl's standard error is kept for the log: its own one-line error text.
inline constexpr std::size_t kCurlErrorKept = 4096;

// A reply is a wait and a short message, and a message box shows at most a few thousand
// characters: a server that sends more is cut off here.
inline constexpr std::size_t kReplyCap = 1024 * 1024;

// Posts the request with curl and returns its standard output untrimmed, at most kReplyCap
// bytes: empty when curl is missing, fails before any body arrives, or runs past the timeout.
// whileWaiting is called about every 20 ms while curl runs; report, when set, is told how
// curl ended, with LoggableCurlArguments.
std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting = {},
    const RunObserver &report = {});

} // namespace quorell
