#include "service.h"

#include "server/form.h"
#include "server/verify.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

namespace quorell {
namespace {

constexpr const char *kTextPlain = "text/plain; charset=utf-8";
constexpr const char *kTextHtml = "text/html; charset=utf-8";

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string HtmlEscape(std::string_view text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string JsonString(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
            json += "\\u00";
            json += kHex[byte >> 4];
            json += kHex[byte & 15];
        } else {
            json += c;
        }
    }
    return json + "\"";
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
    return Lower(withPort ? header : HostWithoutPort(header)) == Lower(configured);
}

bool IsFormBody(std::string_view contentType)
{
    const std::string_view type = contentType.substr(0, contentType.find(';'));
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    return first != std::string_view::npos
        && Lower(type.substr(first, last - first + 1)) == "application/x-www-form-urlencoded";
}

std::string PageHead(std::string_view title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>"
        + HtmlEscape(title)
        + "</title>\n<style>\n"
          "body { font-family: sans-serif; max-width: 40em; margin: 3em auto; padding: 0 1em; "
          "color: #222; }\n"
          "#code { font-family: monospace; font-size: 4em; letter-spacing: 0.1em; margin: 0.5em "
          "0; }\n"
          ".signed-in { color: #1a7f37; } .expired { color: #b35900; }\n"
          "</style>\n</head>\n<body>\n";
}

std::string SignInPage(const std::string &code)
{
    return PageHead("Sign in with Quorell")
        + "<h1>Sign in with Quorell</h1>\n"
          "<p>Type this code into the Quorell client on your computer and press Proceed:</p>\n"
          "<p id=\"code\" data-code=\""
        + HtmlEscape(code) + "\">" + HtmlEscape(code)
        + "</p>\n"
          "<p id=\"state\">Waiting for the client&hellip;</p>\n"
          "<script>\n"
          "const code = document.getElementById('code').dataset.code;\n"
          "const state = document.getElementById('state');\n"
          "const timer = setInterval(async () => {\n"
          "  try {\n"
          "    const reply = await fetch('/status?code=' + encodeURIComponent(code), "
          "{ cache: 'no-store' });\n"
          "    const status = await reply.json();\n"
          "    if (status.state === 'signed-in') {\n"
          "      clearInterval(timer);\n"
          "      state.textContent = 'Signed in';\n"
          "      state.className = 'signed-in';\n"
          "    } else if (status.state !== 'issued') {\n"
          "      clearInterval(timer);\n"
          "      state.textContent = 'This code has expired. Reload the page for a new one.';\n"
          "      state.className = 'expired';\n"
          "    }\n"
          "  } catch (error) {\n"
          "    state.textContent = 'Cannot reach the service; still trying\\u2026';\n"
          "  }\n"
          "}, 1000);\n"
          "</script>\n</body>\n</html>\n";
}

std::string HelpPage()
{
    return PageHead("Quorell help")
        + "<h1>Quorell help</h1>\n"
          "<p>The Quorell client vouches for your computer when a web site shows you a sign-in "
          "code: type the code into the client's window and press Proceed.</p>\n"
          "<h2 id=\"passwd\">The master password</h2>\n"
          "<p>The first time the client starts, it asks you to choose a master password and to "
          "type it twice. After that it asks for the password at every start and ends at once "
          "if the password is wrong or left empty.</p>\n"
          "<p>The password itself is never stored. Only a keyed digest of it is kept, in the "
          "file <code>ovx-qrl.pwd</code> beside the client's program file.</p>\n"
          "<p>There is no way to recover a forgotten password. To set a new one, quit the "
          "client, remove the file <code>ovx-qrl.pwd</code>, and start the client again: it "
          "asks for a new password as on first use.</p>\n"
          "</body>\n</html>\n";
}

std::string AppsPage()
{
    struct Product {
        const char *name;
        const char *about;
    };
    static constexpr Product kProducts[] = {
        { "Orvantis Ledger", "Bookkeeping for small teams." },
        { "Orvantis Atlas", "Maps and field notes, shared." },
        { "Orvantis Relay", "Secure file drop for clients and partners." },
    };
    std::string page = PageHead("Products that sign in with Quorell")
        + "<h1>Products that sign in with Quorell</h1>\n<ul>\n";
    for (const Product &product : kProducts) {
        page += "<li><strong>" + HtmlEscape(product.name)
            + "</strong>: " + HtmlEscape(product.about) + "</li>\n";
    }
    return page + "</ul>\n</body>\n</html>\n";
}

} // namespace

SignInService::SignInService(ServiceOptions options)
    : options_(std::move(options))
    , registry_(options_.codeLifetime)
{
}

SignInService::~SignInService()
{
    Stop();
}

bool SignInService::Start()
{
    server_
        = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!server_->is_valid()) {
        error_ = "cannot load the certificate " + options_.certFile + " with the key "
            + options_.keyFile;
        return false;
    }
    SSL_CTX_set_min_proto_version(server_->ssl_context(), TLS1_2_VERSION);
    server_->set_payload_max_length(kMaxBodyBytes);
    Route();

    if (options_.port == 0)
        port_ = server_->bind_to_any_port(options_.bindAddress);
    else if (server_->bind_to_port(options_.bindAddress, options_.port))
        port_ = options_.port;
    if (port_ <= 0) {
        error_
            = "cannot listen on " + options_.bindAddress + " port " + std::to_string(options_.port);
        port_ = 0;
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost if it comes before the loop runs.
    for (int tries = 0; !server_->is_running() && tries < 5000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void SignInService::Stop()
{
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopCondition_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

bool SignInService::RegisterCode(const std::string &code)
{
    return registry_.Register(code, options_.clock());
}

void SignInService::SetRequestObserver(RequestObserver observer)
{
    std::lock_guard lock(hooksMutex_);
    observer_ = std::move(observer);
}

void SignInService::SetReplyOverride(ReplyOverride override)
{
    std::lock_guard lock(hooksMutex_);
    override_ = std::move(override);
}

bool SignInService::SleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, duration, [this] { return stopping_; });
}

std::string SignInService::EnterReply(const std::string &contentType, const std::string &body)
{
    Verdict verdict;
    if (!IsFormBody(contentType)) {
        verdict.reason = "Refused: the body must be application/x-www-form-urlencoded";
    } else {
        const ParsedForm form = ParseForm(body);
        if (!form.ok)
            verdict.reason = "Refused: malformed form body (" + form.error + ")";
        else
            verdict = Verify(form.fields, options_.clock(), options_.appkey, registry_);
    }
    if (options_.log)
        options_.log(verdict.ok ? "sign-in " + verdict.code + ": signed in" : verdict.reason);
    if (verdict.ok) {
        return std::to_string(options_.signedInWait.count())
            + "|Signed in. You can return to your browser.";
    }
    return std::to_string(options_.refusedWait.count()) + "|" + verdict.reason;
}

void SignInService::Route()
{
    server_->set_default_headers({ { "Cache-Control", "no-store" } });

    server_->Get("/", [this](const httplib::Request &request, httplib::Response &response) {
        if (IsHost(request.get_header_value("Host"), options_.helpHost)) {
            response.set_content(HelpPage(), kTextHtml);
            return;
        }
        const std::optional<std::string> code = registry_.Issue(options_.clock());
        if (!code) {
            response.status = 503;
            response.set_content(
                "No sign-in code is free right now; try again shortly.\n", kTextPlain);
            return;
        }
        response.set_content(SignInPage(*code), kTextHtml);
    });

    server_->Get("/status", [this](const httplib::Request &request, httplib::Response &response) {
        if (!request.has_param("code")) {
            response.status = 400;
            response.set_content("{\"error\":\"missing code\"}", "application/json");
            return;
        }
        const std::string code = request.get_param_value("code");
        const CodeState state = registry_.StateOf(code, options_.clock());
        response.set_content("{\"code\":" + JsonString(code)
                + ",\"state\":" + JsonString(CodeStateName(state)) + "}",
            "application/json");
    });

    server_->Get("/apps/", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(AppsPage(), kTextHtml);
    });

    // The body is read through a content reader: httplib's own reading refuses form bodies over
    // 8 KiB, and a long typed code must still reach the checks below.
    server_->Post(R"(/enter/index\.php)",
        [this](const httplib::Request &request, httplib::Response &response,
            const httplib::ContentReader &reader) {
            // A multipart body would need httplib's part parser; it is refused unread.
            if (request.is_multipart_form_data()) {
                response.set_content(std::to_string(options_.refusedWait.count())
                        + "|Refused: the body must be application/x-www-form-urlencoded",
                    kTextPlain);
                return;
            }
            std::string body;
            bool tooLarge = false;
            const bool read = reader([&](const char *data, std::size_t length) {
                tooLarge = body.size() + length > kMaxBodyBytes;
                if (!tooLarge)
                    body.append(data, length);
                return !tooLarge;
            });
            if (!read) {
                if (tooLarge || response.status == 413) {
                    response.status = 413;
                    response.set_content("0|Refused: request too large", kTextPlain);
                } else {
                    response.status = 400;
                    response.set_content("0|Refused: incomplete request", kTextPlain);
                }
                return;
            }

            RequestObserver observer;
            ReplyOverride override;
            {
                std::lock_guard lock(hooksMutex_);
                observer = observer_;
                override = override_;
            }
            if (observer)
                observer(body);
            if (override) {
                if (std::optional<RawReply> reply = override(body)) {
                    response.status = reply->status;
                    response.set_content(reply->body, reply->contentType);
                    return;
                }
            }
            response.set_content(
                EnterReply(request.get_header_value("Content-Type"), body), kTextPlain);
        });

    // httplib answers a body over the payload limit with 413, before or while the handler
    // reads it; the client still needs a reply it can show.
    const httplib::Server::HandlerWithResponse tooLarge
        = [](const httplib::Request &, httplib::Response &response) {
              if (response.status != 413 || !response.body.empty())
                  return httplib::Server::HandlerResponse::Unhandled;
              response.set_content("0|Refused: request too large", kTextPlain);
              return httplib::Server::HandlerResponse::Handled;
          };
    server_->set_error_handler(tooLarge);
}

} // namespace quorell
