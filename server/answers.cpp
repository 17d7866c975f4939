/*
 * Turns a request into a finished HTTP response. Answer offers a POST to kEnterPath to the hooks
 * first and takes every other request straight to the routes, while Refusal makes its reply
 * without asking either. All of these paths end in Finished, so a header meant for every reply
 * belongs there.
 */
#include "server/answers.h"

#include <utility>

namespace quorell {
namespace {

// The pages load their own script and style and fetch /status; nothing else, and no framing.
constexpr std::string_view kContentSecurityPolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace

Answerer::Answerer(const ServiceOptions &options, Routes &routes, RequestHooks &hooks)
    : routes_(routes)
    , hooks_(hooks)
    , hsts_("max-age=" + std::to_string(options.hstsMaxAge.count()))
{
}

std::optional<Response> Answerer::Answer(
    const Request &request, const std::string &address, std::function<void(Response)> later)
{
    const bool enter = request.method() == http::verb::post && View(request.target()) == kEnterPath;
    // Run is called only for that POST. Its callback holds copies of the request and address
    // because it can run after this call has returned, and it uses this object, which must still
    // exist then. A hook that gives no reply falls back to the routes; when Run returns false, the
    // routes answer here, at once.
    if (enter
        && hooks_.Run(request.body(),
            [this, request, address, later = std::move(later)](std::optional<RouteReply> hooked) {
                later(Finished(hooked ? *hooked : Routed(request, address)));
            }))
        return std::nullopt;
    return Finished(Routed(request, address));
}

Response Answerer::Refusal(
    http::status status, std::string_view what, bool toTheClientsEndpoint) const
{
    return Finished({ static_cast<int>(status), std::string(kTextPlain),
        toTheClientsEndpoint ? "0|Refused: " + std::string(what) : std::string(what) + "\n", {} });
}

RouteReply Answerer::Routed(const Request &request, const std::string &address)
{
    return routes_.Answer({ View(request.method_string()), View(request.target()),
        View(request[http::field::host]), View(request[http::field::content_type]), request.body(),
        address, View(request[http::field::cookie]) });
}

Response Answerer::Finished(const RouteReply &reply) const
{
    // Beast writes HTTP/1.1 as 11.
    Response response { static_cast<http::status>(reply.status), 11 };
    response.set(http::field::content_type, reply.contentType);
    // An empty allow or setCookie means the header is left out, not sent empty.
    if (!reply.allow.empty())
        response.set(http::field::allow, reply.allow);
    if (!reply.setCookie.empty())
        response.set(http::field::set_cookie, reply.setCookie);
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::strict_transport_security, hsts_);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", Beast(kContentSecurityPolicy));
    response.body() = reply.body;
    return response;
}

} // namespace quorell
