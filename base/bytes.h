#pragma once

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

} // namespace quorell
