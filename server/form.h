#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorell {

struct FormField {
    std::string name;
    std::string value;
};

struct ParsedForm {
    bool ok = false;
    std::vector<FormField> fields; // in the order they were sent
    std::string error; // why the body was rejected, when !ok
};

// Decodes an application/x-www-form-urlencoded body: pairs separated by "&", name and value
// by the first "=", both with "+" read as a space and %XX as a byte. Empty pieces ("a=1&&b=2")
// are skipped. A "%" not followed by two hexadecimal digits rejects the whole body, so that no
// two servers can read the same bytes differently.
ParsedForm ParseForm(std::string_view body);

} // namespace quorell
