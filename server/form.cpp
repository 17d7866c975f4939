/*
 * Splits the body at each "&", cuts each non-empty piece at its first "=", and only then decodes
 * the two halves, so an escaped %26 or %3D becomes data and not a separator. One bad escape drops
 * the fields gathered so far and leaves ok false: a caller gets the whole form or none of it.
 */
#include "form.h"

#include "base/bytes.h"

#include <optional>

namespace quorell {
namespace {

std::optional<std::string> Decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" gives 2 >= 2 and is refused, while "%41"
            // passes and yields 4 * 16 + 1 = 65, "A".
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

} // namespace

ParsedForm ParseForm(std::string_view body)
{
    ParsedForm form;
    std::size_t start = 0;
    // An empty body or a trailing "&" makes start equal size(), which gives one empty piece that
    // is skipped; start then becomes size() + 1 and ends the loop. An empty body is therefore ok,
    // with no fields.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            const auto name = Decode(piece.substr(0, equals));
            const auto value = Decode(
                equals == std::string_view::npos ? std::string_view {} : piece.substr(equals + 1));
            if (!name || !value) {
                // The number counts the pairs kept, not the empty pieces: "a=1&&b=%" reports pair
                // 2.
                form.error
                    = "malformed percent escape in pair " + std::to_string(form.fields.size() + 1);
                form.fields.clear();
                return form;
            }
            form.fields.push_back({ *name, *value });
        }
        start = end + 1;
    }
    form.ok = true;
    return form;
}

} // namespace quorell
