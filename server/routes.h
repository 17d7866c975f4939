#pragma once

#include "server/limits.h"
#include "server/options.h"
#include "server/registry.h"

#include <mutex>
#include <string>
#include <string_view>

namespace quorell {

// The client's endpoint, and the type of its replies and of the service's plain refusals.
inline constexpr std::string_view kEnterPath = "/enter/index.php";
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A request as the routes see it, once a connection has read and parsed it.
struct RouteRequest {
    std::string_view method; // "GET", "HEAD", "POST", ...
    std::string_view target; // the path and the query
    std::string_view host; // the Host header
    std::string_view contentType;
    std::string_view body;
    std::string_view address; // the client's key for per-address limits (AddressKey)
    std::string_view cookie = {}; // the Cookie header
};

// The service's one reply type: what the routes answer, and what a test's hook may answer
// instead. The HTTPS server adds the headers every reply carries.
struct RouteReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string allow; // the Allow header of a 405; empty otherwise
    std::string setCookie = {}; // a Set-Cookie header; empty for none
};

// What the service answers a request: a function of the request and of the service's state
// (its codes and its count of failed sign-ins), with no connection or HTTP library in sight,
// so that it can be tested and fuzzed on its own. Shared by the serving threads.
class Routes {
public:
    Routes(const ServiceOptions &options, CodeRegistry &registry, AttemptLimiter &attempts);

    RouteReply Answer(const RouteRequest &request);

private:
    RouteReply SignInPageFor(std::string_view address);
    RouteReply StatusFor(std::string_view query, std::string_view cookie);
    // The secret a page's cookie holds for its code: a keyed digest of the code, with a key of
    // this process's own, so that nothing needs storing.
    std::string StatusSecret(std::string_view code) const;
    std::string EnterReply(
        std::string_view contentType, std::string_view body, std::string_view address);
    void Log(const std::string &line);

    const ServiceOptions &options_;
    CodeRegistry &registry_;
    AttemptLimiter &attempts_;
    const std::string statusKey_;
    std::mutex logMutex_;
};

} // namespace quorell
