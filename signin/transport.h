#pragma once

#include "signin/signing.h"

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
// the same.
std::vector<std::string> CurlArguments(const std::string &url, const SignedRequest &request);

// A reply is a wait and a short message, and a message box shows at most a few thousand
// characters: a server that sends more is cut off here.
inline constexpr std::size_t kReplyCap = 1024 * 1024;

// Posts the request with curl and returns its standard output untrimmed, at most kReplyCap
// bytes: empty when curl is missing, fails before any body arrives, or runs past the timeout.
// whileWaiting is called about every 20 ms while curl runs.
std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting = {});

} // namespace quorell
