#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Byte-string helpers shared by every part of the client. Texts are UTF-8 held in
// std::string and handled byte by byte: unlike QString::trimmed or toUpper, these never
// touch bytes outside ASCII (a no-break space or an é stays as it is).
namespace quorell {

// Removes every byte whose value is 32 or less from both ends.
std::string Trim(std::string_view text);

// Upper-cases the ASCII letters a to z; every other byte stays.
std::string UpperAscii(std::string_view text);

// Splits at every separator, keeping empty pieces: n separators give n + 1 pieces, and the
// empty text gives one empty piece.
std::vector<std::string> Split(std::string_view text, char separator);

// The ASCII digits 0 to 9, whatever the locale.
constexpr bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool IsHexDigit(char c)
{
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A value of 0 to 15 as its hexadecimal digit.
constexpr char HexDigit(unsigned value, bool upperCase = false)
{
    return (upperCase ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15u];
}

// Bytes as hexadecimal text, two digits a byte.
std::string HexText(const unsigned char *bytes, std::size_t length, bool upperCase = false);

// Text made safe inside markup, as an element's text or a quoted attribute: & < > " and '
// as entities; the apostrophe as "&#39;" for HTML and "&apos;" for XML (as a property list
// writes it).
enum class Markup { Html, Xml };
std::string EscapeMarkup(std::string_view text, Markup markup);

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int HexValue(char c)
{
    if (IsAsciiDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace quorell
