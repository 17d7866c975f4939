/*
 * Builds the service's HTML pages, its script and style sheet, and the JSON that the script polls
 * for. Fixed text is made once and kept for the life of the program, while a code or state passes
 * through HtmlEscape or JsonString on each call. The pieces depend on each other by name: the
 * script reads data-code from the sign-in page, asks /status about it, and sets class names that
 * the style sheet colours.
 */
#include "pages.h"

#include "base/bytes.h"

namespace quorell {
namespace {

// The length of the well-formed UTF-8 sequence that starts text (RFC 3629: no overlong form,
// no surrogate, nothing past U+10FFFF); 0 when none does.
std::size_t Utf8Sequence(std::string_view text)
{
    // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. Reading
    // at(0) requires a non-empty text, which the loop in JsonString ensures.
    const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = at(0);
    std::size_t length;
    unsigned low = 0x80, high = 0xBF; // what the second byte may be
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only spell values below 0x80, which fit in one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 the second byte starts at A0, as E0 A0 80 is U+0800, the first value that needs
        // three bytes. After ED it stops at 9F, as ED 9F BF is U+D7FF, the last value before the
        // surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same at both ends of the four-byte range: F0 90 80 80 is U+10000 and F4 8F BF BF is
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is refused before its
    // missing bytes are read.
    if (text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    }
    return length;
}

// A JSON string that opens no markup, and is valid UTF-8 whatever the text: a byte that
// begins no well-formed sequence stands as U+FFFD.
std::string JsonString(std::string_view text)
{
    std::string json = "\"";
    while (!text.empty()) {
        const std::size_t length = Utf8Sequence(text);
        const char c = text.front();
        const auto byte = static_cast<unsigned char>(c);
        if (length == 0) {
            json += "\\ufffd";
        } else if (c == '"' || c == '\\') {
            json += '\\';
            // A backslash before the character is enough here, and it keeps a quote in the text
            // from ending the JSON string.
            json += c;
        } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
            json += "\\u00";
            json += HexDigit(byte >> 4u);
            json += HexDigit(byte);
        } else {
            json.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return json + "\"";
}

// Leaves the body element open, so each page that starts with this must close body and html
// itself.
std::string PageHead(std::string_view title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>"
        + HtmlEscape(title)
        + "</title>\n<link rel=\"stylesheet\" href=\"/quorell.css\">\n</head>\n<body>\n";
}

} // namespace

std::string HtmlEscape(std::string_view text)
{
    return EscapeMarkup(text, Markup::Html);
}

// The pages are made once; only the sign-in page's code changes from one request to the next.
std::string SignInPage(std::string_view code)
{
    // A local static is initialised once even when several threads make the first call together,
    // so it needs no lock.
    static const std::string before = PageHead("Sign in with Quorell")
        + "<h1>Sign in with Quorell</h1>\n"
          "<p>Type this code into the Quorell client on your computer and press Proceed:</p>\n"
          "<p id=\"code\" data-code=\"";
    static constexpr std::string_view after
        = "</p>\n"
          "<p id=\"state\">Waiting for the client&hellip;</p>\n"
          "<script src=\"/signin.js\"></script>\n</body>\n</html>\n";
    // The escaped code goes in twice, as the quoted data-code attribute for the script and as the
    // text a person reads, so the escaping has to suit both places.
    const std::string escaped = HtmlEscape(code);
    std::string page;
    // The lone 2 is the length of the quote and bracket that close the opening tag between the two
    // copies.
    page.reserve(before.size() + 2 * escaped.size() + 2 + after.size());
    page.append(before).append(escaped).append("\">").append(escaped).append(after);
    return page;
}

std::string_view SignInScript()
{
    return "'use strict';\n"
           "const code = document.getElementById('code').dataset.code;\n"
           "const state = document.getElementById('state');\n"
           "const timer = setInterval(async () => {\n"
           "  try {\n"
           "    const reply = await fetch('/status?code=' + encodeURIComponent(code), "
           "{ cache: 'no-store', credentials: 'same-origin' });\n"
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
           "}, 1000);\n";
}

std::string_view StyleSheet()
{
    // The id and class names must match those in SignInPage and SignInScript.
    return "body { font-family: sans-serif; max-width: 40em; margin: 3em auto; padding: 0 1em; "
           "color: #222; }\n"
           "#code { font-family: monospace; font-size: 4em; letter-spacing: 0.1em; margin: 0.5em "
           "0; }\n"
           ".signed-in { color: #1a7f37; } .expired { color: #b35900; }\n";
}

std::string HelpPage()
{
    static const std::string page = PageHead("Quorell help")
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
    return page;
}

std::string AppsPage()
{
    // The lambda is called on the spot, so the loop over the products runs only for the first
    // request; later calls copy the finished page.
    static const std::string page = [] {
        struct Product {
            const char *name;
            const char *about;
        };
        static constexpr Product kProducts[] = {
            { "Orvantis Ledger", "Bookkeeping for small teams." },
            { "Orvantis Atlas", "Maps and field notes, shared." },
            { "Orvantis Relay", "Secure file drop for clients and partners." },
        };
        std::string made = PageHead("Products that sign in with Quorell")
            + "<h1>Products that sign in with Quorell</h1>\n<ul>\n";
        for (const Product &product : kProducts) {
            made += "<li><strong>" + HtmlEscape(product.name)
                + "</strong>: " + HtmlEscape(product.about) + "</li>\n";
        }
        return made + "</ul>\n</body>\n</html>\n";
    }();
    return page;
}

std::string StatusJson(std::string_view code, std::string_view state)
{
    // Both values are escaped, so a quote in either stays data: a code of a"b is sent as "a\"b".
    return "{\"code\":" + JsonString(code) + ",\"state\":" + JsonString(state) + "}";
}

} // namespace quorell
