#pragma once

#include "signin/signing.h"

#include <chrono>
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

// Posts the request with curl and returns its standard output untrimmed: empty when curl is
// missing, fails before any body arrives, or runs past the timeout.
std::string PostRequest(std::string_view registrationHost, const SignedRequest &request,
    std::chrono::milliseconds timeout);

} // namespace quorell
