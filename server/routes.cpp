#include "routes.h"

#include "base/bytes.h"
#include "server/form.h"
#include "server/pages.h"
#include "server/verify.h"

#include <algorithm>
#include <iterator>

namespace quorell {
namespace {

constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kTooManyAttempts = "0|Refused: too many attempts, try again in a minute";
// What an issued code looks like ("abcd-12345678"), for a HEAD of the sign-in page.
constexpr std::string_view kCodeShape = "xxxx-00000000";

RouteReply Answered(int status, std::string body, std::string_view contentType)
{
    return { status, std::string(contentType), std::move(body), {} };
}

// The host part of a Host header: "[::1]:8443" gives "[::1]", "name:8443" gives "name".
std::string_view HostWithoutPort(std::string_view host)
{
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos)
        return host;
    return host.substr(0, colon);
}

// Host names compare without regard to case; a configured host without a port matches on any
// port.
bool IsHost(std::string_view header, std::string_view configured)
{
    if (configured.empty())
        return false;
    const bool withPort = HostWithoutPort(configured) != configured;
    return UpperAscii(withPort ? header : HostWithoutPort(header)) == UpperAscii(configured);
}

bool IsFormBody(std::string_view contentType)
{
    const std::string_view type = contentType.substr(0, contentType.find(';'));
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    return first != std::string_view::npos
        && UpperAscii(type.substr(first, last - first + 1)) == "APPLICATION/X-WWW-FORM-URLENCODED";
}

} // namespace

Routes::Routes(const ServiceOptions &options, CodeRegistry &registry, AttemptLimiter &attempts)
    : options_(options)
    , registry_(registry)
    , attempts_(attempts)
{
}

RouteReply Routes::Answer(const RouteRequest &request)
{
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query
        = question == std::string_view::npos ? std::string_view {} : target.substr(question + 1);
    const bool get = request.method == "GET";
    const bool head = request.method == "HEAD";

    if (path == kEnterPath) {
        if (request.method != "POST") {
            RouteReply reply
                = Answered(405, "0|Refused: sign-in requests are POSTed\n", kTextPlain);
            reply.allow = "POST";
            return reply;
        }
        return Answered(
            200, EnterReply(request.contentType, request.body, request.address), kTextPlain);
    }

    static constexpr std::string_view kPages[]
        = { "/", "/signin.js", "/quorell.css", "/status", "/apps/" };
    if (std::find(std::begin(kPages), std::end(kPages), path) == std::end(kPages))
        return Answered(404, "Not found\n", kTextPlain);
    if (!get && !head) {
        RouteReply reply = Answered(405, "Method not allowed\n", kTextPlain);
        reply.allow = "GET, HEAD";
        return reply;
    }

    if (path == "/") {
        if (IsHost(request.host, options_.helpHost))
            return Answered(200, HelpPage(), kTextHtml);
        // HEAD takes no code from the table: the page's size is the same for every code.
        if (head)
            return Answered(200, SignInPage(kCodeShape), kTextHtml);
        return SignInPageFor(request.address);
    }
    if (path == "/signin.js")
        return Answered(200, std::string(SignInScript()), "text/javascript");
    if (path == "/quorell.css")
        return Answered(200, std::string(StyleSheet()), "text/css");
    if (path == "/apps/")
        return Answered(200, AppsPage(), kTextHtml);

    // /status?code=...
    const ParsedForm form = ParseForm(query);
    const auto code = std::find_if(form.fields.begin(), form.fields.end(),
        [](const FormField &field) { return field.name == "code"; });
    if (code == form.fields.end())
        return Answered(400, "{\"error\":\"missing code\"}", kJson);
    const CodeState state = registry_.StateOf(code->value, options_.clock());
    return Answered(200, StatusJson(code->value, CodeStateName(state)), kJson);
}

RouteReply Routes::SignInPageFor(std::string_view address)
{
    const auto now = options_.clock();
    const std::string network = NetworkKey(address);
    const std::optional<std::string> code = registry_.Issue(now, address, network);
    if (code)
        return Answered(200, SignInPage(*code), kTextHtml);
    // Asked after the refusal, so that a share spent by a request racing this one is named.
    if (registry_.OwnerAtShare(address, now)) {
        return Answered(429,
            "Your address holds too many sign-in codes; try again in a few minutes.\n", kTextPlain);
    }
    if (registry_.GroupAtShare(network, now)) {
        return Answered(429,
            "Your network holds too many sign-in codes; try again in a few minutes.\n", kTextPlain);
    }
    return Answered(503, "No sign-in code is free right now; try again shortly.\n", kTextPlain);
}

std::string Routes::EnterReply(
    std::string_view contentType, std::string_view body, std::string_view address)
{
    const auto now = options_.clock();
    const std::string who(address);
    // Refused before the body is looked at: guessing codes costs a guesser a minute per few
    // tries, and costs the service nothing.
    if (attempts_.Refused(who, now)) {
        Log("refused: too many attempts from " + who);
        return std::string(kTooManyAttempts);
    }
    Verdict verdict;
    if (!IsFormBody(contentType)) {
        verdict.reason = "Refused: the body must be application/x-www-form-urlencoded";
    } else {
        const ParsedForm form = ParseForm(body);
        if (!form.ok)
            verdict.reason = "Refused: malformed form body (" + form.error + ")";
        else
            verdict = Verify(form.fields, now, options_.appkey, registry_);
    }
    if (!verdict.ok)
        attempts_.RecordFailure(who, now);
    Log(verdict.ok ? "sign-in " + verdict.code + ": signed in" : verdict.reason);
    if (verdict.ok) {
        return std::to_string(options_.signedInWait.count())
            + "|Signed in. You can return to your browser.";
    }
    return std::to_string(options_.refusedWait.count()) + "|" + verdict.reason;
}

void Routes::Log(const std::string &line)
{
    if (!options_.log)
        return;
    std::lock_guard lock(logMutex_);
    options_.log(line);
}

} // namespace quorell
