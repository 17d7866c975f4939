#include "routes.h"

#include "base/bytes.h"
#include "digest/digest.h"
#include "server/form.h"
#include "server/pages.h"
#include "server/verify.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

namespace quorell {
namespace {

constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kTooManyAttempts = "0|Refused: too many attempts, try again in a minute";
constexpr std::string_view kTooManyFromNetwork
    = "0|Refused: too many attempts from your network, try again shortly";
// A page's cookie is named for its code, so that pages open side by side keep each their own.
constexpr std::string_view kStatusCookie = "qs-";
constexpr std::size_t kStatusSecretDigits = 32; // 128 bits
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

// The value of the cookie named "qs-<code>" (the code in any case) in a Cookie header; none when
// there is none.
std::optional<std::string_view> StatusCookieOf(std::string_view header, std::string_view code)
{
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view {} : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = pair.substr(0, equals);
        if (name.substr(0, kStatusCookie.size()) == kStatusCookie
            && UpperAscii(name.substr(kStatusCookie.size())) == UpperAscii(code))
            return pair.substr(equals + 1);
    }
    return std::nullopt;
}

std::string RandomKey()
{
    std::array<unsigned char, 32> key {};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("no random bytes for the status key");
    return std::string(key.begin(), key.end());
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
    , statusKey_(RandomKey())
{
}

std::string Routes::StatusSecret(std::string_view code) const
{
    return HmacSha1Text(statusKey_, UpperAscii(code)).substr(0, kStatusSecretDigits);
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

    return StatusFor(query, request.cookie);
}

// /status?code=...: the code's state for the page that holds it, and for anyone else the answer
// a code that does not exist gets, so that /status tells no one which codes exist.
RouteReply Routes::StatusFor(std::string_view query, std::string_view cookie)
{
    const ParsedForm form = ParseForm(query);
    const auto code = std::find_if(form.fields.begin(), form.fields.end(),
        [](const FormField &field) { return field.name == "code"; });
    if (code == form.fields.end())
        return Answered(400, "{\"error\":\"missing code\"}", kJson);
    // No code this long is ever held, and an echo of it would be six times its size.
    if (code->value.size() > CodeRegistry::kMaxCodeBytes)
        return Answered(400, "{\"error\":\"code too long\"}", kJson);
    const std::optional<std::string_view> secret = StatusCookieOf(cookie, code->value);
    const std::string expected = StatusSecret(code->value);
    const bool holder = secret && secret->size() == expected.size()
        && CRYPTO_memcmp(secret->data(), expected.data(), expected.size()) == 0;
    const CodeState state
        = holder ? registry_.StateOf(code->value, options_.clock()) : CodeState::Unknown;
    return Answered(200, StatusJson(code->value, CodeStateName(state)), kJson);
}

RouteReply Routes::SignInPageFor(std::string_view address)
{
    const auto now = options_.clock();
    const std::string network = NetworkKey(address);
    const std::optional<std::string> code = registry_.Issue(now, address, network);
    if (code) {
        RouteReply reply = Answered(200, SignInPage(*code), kTextHtml);
        // For /status only (Path), never for a script (HttpOnly), never over plain HTTP
        // (Secure), never with a request another site makes (SameSite); as long as the code is
        // kept, which is a lifetime past its expiry.
        reply.setCookie = std::string(kStatusCookie) + *code + "=" + StatusSecret(*code)
            + "; Path=/status; Max-Age=" + std::to_string(2 * options_.codeLifetime.count())
            + "; HttpOnly; Secure; SameSite=Strict";
        return reply;
    }
    // Asked after the refusal, so that a share spent by a request racing this one is named. A
    // network at its share refuses no one: its heaviest address pays for the newcomer's code.
    if (registry_.OwnerAtShare(address, now)) {
        return Answered(429,
            "Your address holds too many sign-in codes; try again in a few minutes.\n", kTextPlain);
    }
    return Answered(503, "No sign-in code is free right now; try again shortly.\n", kTextPlain);
}

// Past its limit, an address's sign-ins still reach the codes it was given, and past its
// network's, the codes its network was given: a guess reaches no one else's code, so what a
// guesser checks is bounded, and a neighbour signing in with the code its own page shows is
// never refused. Whatever fails there gets the limit's answer, so that it tells nothing more.
std::string Routes::EnterReply(
    std::string_view contentType, std::string_view body, std::string_view address)
{
    const CheckTime at { options_.clock(), options_.wallClock() };
    const std::string who(address);
    const AttemptLimiter::Refusal refusal = attempts_.Check(who, at.now);
    const std::string network = NetworkKey(who);
    CodeScope scope;
    if (refusal == AttemptLimiter::Refusal::Address)
        scope.owner = who;
    else if (refusal == AttemptLimiter::Refusal::Network)
        scope.group = network;
    Verdict verdict;
    if (!IsFormBody(contentType)) {
        verdict.reason = "Refused: the body must be application/x-www-form-urlencoded";
    } else {
        const ParsedForm form = ParseForm(body);
        if (!form.ok)
            verdict.reason = "Refused: malformed form body (" + form.error + ")";
        else
            verdict = Verify(form.fields, at, options_.appkey, registry_, scope);
    }
    if (refusal != AttemptLimiter::Refusal::None && !verdict.ok) {
        if (verdict.reachedCode)
            attempts_.RecordFailure(who, at.now);
        const bool ofNetwork = refusal == AttemptLimiter::Refusal::Network;
        Log("refused: too many attempts from " + (ofNetwork ? network : who));
        return std::string(ofNetwork ? kTooManyFromNetwork : kTooManyAttempts);
    }
    if (!verdict.ok)
        attempts_.RecordFailure(who, at.now);
    Log(verdict.ok                   ? "sign-in " + verdict.code + ": signed in"
            : verdict.logged.empty() ? verdict.reason
                                     : verdict.logged);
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
