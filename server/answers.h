#pragma once

#include "server/hooks.h"
#include "server/http.h"
#include "server/options.h"
#include "server/routes.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorell {

// How the service answers a request once a connection has read it: the routes' answer, or a
// test's hook's, with the headers every reply carries; and the refusal of a request that
// could not be read. Shared by the connections.
class Answerer {
public:
    Answerer(const ServiceOptions &options, Routes &routes, RequestHooks &hooks);

    // The answer, or nothing when a test has hooked the client's endpoint: `later` then gets
    // the answer, from a thread of the hooks'.
    std::optional<Response> Answer(
        const Request &request, const std::string &address, std::function<void(Response)> later);

    // A request that could not be read or is not served: the client's endpoint answers in
    // the client's reply form, with no wait.
    Response Refusal(http::status status, std::string_view what, bool toTheClientsEndpoint) const;

private:
    // The one place a reply becomes Beast's response, with the headers every reply carries.
    Response Finished(const RouteReply &reply) const;
    RouteReply Routed(const Request &request, const std::string &address);

    Routes &routes_;
    RequestHooks &hooks_;
    const std::string hsts_;
};

} // namespace quorell
