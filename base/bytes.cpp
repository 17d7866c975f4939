/*
 * Works on raw bytes, with no locale and no decoding, so multi-byte UTF-8 sequences pass through
 * whole. The functions share no state and return their results by value, so nothing they give back
 * points into the caller's text.
 */
#include "bytes.h"

namespace quorell {
namespace {

bool IsTrimmed(char c)
{
    // Without the cast, a signed char would make byte 0xC3 read as -61, and Trim would eat into an
    // accented letter at either end.
    return static_cast<unsigned char>(c) <= 32;
}

} // namespace

std::string Trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsTrimmed(text[begin]))
        ++begin;
    while (end > begin && IsTrimmed(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string UpperAscii(std::string_view text)
{
    std::string result(text);
    for (char &c : result) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::vector<std::string> Split(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        // With "a,b," the last separator is at 3, so start becomes 4, the text's length; substr
        // still accepts that and gives the final empty piece.
        start = at + 1;
    }
}

std::string HexText(const unsigned char *bytes, std::size_t length, bool upperCase)
{
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // HexDigit keeps only the low four bits, so the second call can take the whole byte: 0xA7
        // gives 10, then 7.
        text += HexDigit(bytes[i] >> 4u, upperCase);
        text += HexDigit(bytes[i], upperCase);
    }
    return text;
}

std::string EscapeMarkup(std::string_view text, Markup markup)
{
    std::string escaped;
    escaped.reserve(text.size());
    // A single pass over the source, so the ampersand of an entity just written is not escaped
    // again.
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
            escaped += markup == Markup::Html ? "&#39;" : "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace quorell
