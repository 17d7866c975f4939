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

// A value as curl's --data-urlencode encodes it: letters, digits and "-._~" as they are, a
// space as "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string FormEncode(std::string_view value);

// The body of the request: "dqrl=...&v=...&ts=...&crc=...&mp=...", each value FormEncoded, byte
// for byte what curl sends for five --data-urlencode name=value arguments in that order.
std::string FormBody(const SignedRequest &request);

// curl's arguments, "-q" first. Every local user can read a process's arguments, so they hold
// nothing of the request: the body comes on curl's standard input. curl is given the client's
// own bound as --max-time, so that it ends by itself even when the client is gone.
std::vector<std::string> CurlArguments(const std::string &url, std::chrono::milliseconds timeout);

// How much of curl's standard error is kept for the log: its own one-line error text.
inline constexpr std::size_t kCurlErrorKept = 4096;

// A reply is a wait and a message; a server that sends more than this is cut off here, so that
// neither the client's memory nor the box that shows the message grows without bound.
inline constexpr std::size_t kReplyCap = 1024 * 1024;

// Posts the request with curl and returns its standard output untrimmed, at most kReplyCap
// bytes: empty when curl is missing, fails before any body arrives, or runs past the timeout,
// and when a value holds a NUL byte (which no argument of the original request could carry, so
// nothing is sent). whileWaiting is called about every 20 ms while curl runs; report, when
// set, is told how curl ended.
std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting = {},
    const RunObserver &report = {});

} // namespace quorell
